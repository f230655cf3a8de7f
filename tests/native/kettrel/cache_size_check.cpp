// Runs estimate_normals and fit_plane on one dense cloud under two settings
// of the CPU cache sizes that Eigen picks its product blocking from, and
// counts the output floats whose bits differ between the two runs.
//   cache_size_check N BOUND
// N points on a gently tilted 1 m square with 2 mm noise, fixed seed; BOUND
// is the squared search bound of the normals. Prints one "name value" line
// each:
//   outputs      the number of floats the kettrel calls returned
//   differing    how many of them differ in their bits between the settings
//   general      1 when Eigen's own product X^T X of the whole cloud changes
//                with the setting (so the settings took effect), else 0
//   neighbours   the mean number of points found per search
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "common/cloud_tree.h"
#include "kettrel/normals.h"
#include "kettrel/plane_fit.h"

namespace {

struct CacheSizes {
    std::ptrdiff_t l1, l2, l3;
};

constexpr CacheSizes kSmall = {8 * 1024, 64 * 1024, 512 * 1024};
constexpr CacheSizes kLarge = {48 * 1024, 2 * 1024 * 1024, 32 * 1024 * 1024};

cloud::PointCloud dense_cloud(std::size_t n) {
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> side(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    cloud::PointCloud pc;
    pc.points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const float x = side(gen), y = side(gen);
        pc.points.push_back({x, y, 0.1f * x - 0.05f * y + noise(gen)});
    }
    return pc;
}

void append_bits(std::vector<std::uint32_t>& out, const float* v, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
        std::uint32_t b;
        std::memcpy(&b, v + k, sizeof b);
        out.push_back(b);
    }
}

void append_plane(std::vector<std::uint32_t>& out, const kettrel::PlaneModel& p) {
    append_bits(out, p.centroid, 3);
    append_bits(out, p.normal, 3);
    append_bits(out, &p.d, 1);
}

// Every float that estimate_normals and fit_plane return for the cloud.
std::vector<std::uint32_t> kettrel_outputs(const cloud::PointCloud& input,
                                           const cloud::PointCloudTree& tree, float bound) {
    cloud::PointCloud pc = input;
    kettrel::estimate_normals(pc, tree, bound);
    std::vector<std::uint32_t> out;
    for (const cloud::Point3& q : pc.normals) append_bits(out, q.data(), 3);
    // The whole cloud, its first half and every third point.
    std::vector<std::size_t> all(pc.points.size()), half, third;
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = i;
        if (2 * i < all.size()) half.push_back(i);
        if (i % 3 == 0) third.push_back(i);
    }
    for (const auto* set : {&all, &half, &third}) {
        kettrel::PlaneModel plane;
        kettrel::fit_plane(pc, *set, plane);
        append_plane(out, plane);
    }
    return out;
}

Eigen::Matrix3f general_product(const cloud::PointCloud& pc) {
    Eigen::Matrix<float, Eigen::Dynamic, 3> x(static_cast<Eigen::Index>(pc.points.size()), 3);
    for (std::size_t i = 0; i < pc.points.size(); ++i)
        for (int q = 0; q < 3; ++q) x(static_cast<Eigen::Index>(i), q) = pc.points[i][q];
    return x.transpose() * x;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const float bound = std::strtof(argv[2], nullptr);
    const cloud::PointCloud pc = dense_cloud(n);
    const cloud::PointCloudTree tree(pc);

    Eigen::setCpuCacheSizes(kSmall.l1, kSmall.l2, kSmall.l3);
    const std::vector<std::uint32_t> small = kettrel_outputs(pc, tree, bound);
    const Eigen::Matrix3f small_product = general_product(pc);
    Eigen::setCpuCacheSizes(kLarge.l1, kLarge.l2, kLarge.l3);
    const std::vector<std::uint32_t> large = kettrel_outputs(pc, tree, bound);
    const Eigen::Matrix3f large_product = general_product(pc);

    std::size_t differ = 0;
    for (std::size_t k = 0; k < small.size(); ++k) differ += small[k] != large[k] ? 1 : 0;
    std::size_t found = 0;
    cloud::NeighborList list;
    for (const cloud::Point3& p : pc.points) {
        tree.radius_search(p.data(), bound, list);
        found += list.size();
    }

    std::printf("outputs %zu\ndiffering %zu\n", small.size(), differ);
    std::printf("general %d\n", small_product != large_product ? 1 : 0);
    std::printf("neighbours %.1f\n", n ? static_cast<double>(found) / static_cast<double>(n) : 0.0);
    return 0;
}
