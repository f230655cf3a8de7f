// The tree of a cloud against an index over the same points built on one
// thread: the same leaf order and the same unsorted radius search results.
//   tree_check SHAPE N BAD
// SHAPE is uniform (in a 10 cube), duplicates (512 positions, each copied
// many times), plane (z = 0) or lattice (integer coordinates, 60 a side).
// BAD of the N rows, spread over the cloud, get a NaN or infinite coordinate.
// Prints "indexed M of N", "order same" or where the orders first differ,
// and "radius same Q FOUND" (queries, points found) or the first query whose
// results differ.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/cloud_tree.h"

namespace {

using Tree = cloud::PointCloudTree;

// Uniform in [0, 1) on a 2^-24 grid, the same with every standard library.
float unit(std::mt19937& rng) { return static_cast<float>(rng() >> 8) * (1.0f / 16777216.0f); }

bool make_cloud(const std::string& shape, std::size_t n, std::size_t bad, cloud::PointCloud& pc) {
    std::mt19937 rng(2024);
    std::vector<cloud::Point3> spots;
    if (shape == "duplicates")
        for (int k = 0; k < 512; ++k)
            spots.push_back({10 * unit(rng), 10 * unit(rng), 10 * unit(rng)});
    pc.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        cloud::Point3& p = pc.points[i];
        if (shape == "uniform") {
            p = {10 * unit(rng), 10 * unit(rng), 10 * unit(rng)};
        } else if (shape == "duplicates") {
            p = spots[rng() % spots.size()];
        } else if (shape == "plane") {
            p = {10 * unit(rng), 10 * unit(rng), 0.0f};
        } else if (shape == "lattice") {
            p = {static_cast<float>(i % 60), static_cast<float>(i / 60 % 60),
                 static_cast<float>(i / 3600)};
        } else {
            return false;
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < bad; ++k) {
        cloud::Point3& p = pc.points[k * n / bad + k % 3];
        switch (k % 5) {
            case 0: p = {nan, nan, nan}; break;
            case 1: p[0] = inf; break;
            case 2: p[1] = -inf; break;
            case 3: p = {inf, -inf, 0.0f}; break;
            default: p[2] = nan; break;
        }
    }
    return true;
}

// The finite rows' input indices, in the tree's slot order.
std::vector<std::uint32_t> finite_rows(const cloud::PointCloud& pc) {
    std::vector<std::uint32_t> rows;
    for (std::size_t i = 0; i < pc.points.size(); ++i)
        if (cloud::is_finite3(pc.points[i].data())) rows.push_back(static_cast<std::uint32_t>(i));
    return rows;
}

// Half the queries at points of the cloud, half anywhere in its extent.
std::vector<cloud::Point3> queries(const cloud::PointCloud& pc,
                                   const std::vector<std::uint32_t>& rows) {
    std::mt19937 rng(77);
    std::vector<cloud::Point3> q;
    for (int k = 0; k < 150; ++k) q.push_back(pc.points[rows[rng() % rows.size()]]);
    for (int k = 0; k < 150; ++k) q.push_back({10 * unit(rng), 10 * unit(rng), 10 * unit(rng)});
    return q;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string shape = argv[1];
    const std::size_t n = std::strtoull(argv[2], nullptr, 10);
    const std::size_t bad = std::strtoull(argv[3], nullptr, 10);
    cloud::PointCloud pc;
    if (!make_cloud(shape, n, bad, pc)) return 2;

    const Tree tree(pc);
    const std::vector<std::uint32_t> rows = finite_rows(pc);
    cloud::TreeDataset data;
    data.pts = pc.points.data();
    data.map = rows.size() < n ? rows.data() : nullptr;
    data.count = rows.size();
    const Tree::Index serial(3, data, nanoflann::KDTreeSingleIndexAdaptorParams(
                                          10, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1));
    const auto input_index = [&data](std::size_t slot) {
        return data.map ? data.map[slot] : static_cast<std::uint32_t>(slot);
    };
    std::printf("indexed %zu of %zu\n", rows.size(), n);

    std::vector<std::uint32_t> expected;
    for (const auto slot : serial.vAcc_) expected.push_back(input_index(slot));
    for (std::uint32_t i = 0; i < n; ++i)
        if (!cloud::is_finite3(pc.points[i].data())) expected.push_back(i);
    const std::vector<std::uint32_t> order = tree.leaf_order();
    std::size_t k = 0;
    while (k < order.size() && k < expected.size() && order[k] == expected[k]) ++k;
    if (k == order.size() && k == expected.size())
        std::printf("order same\n");
    else
        std::printf("order differs at %zu of %zu/%zu\n", k, order.size(), expected.size());

    const float bound = shape == "lattice" ? 2.1f : 0.25f;
    const std::vector<cloud::Point3> qs = queries(pc, rows);
    std::size_t found = 0;
    cloud::NeighborList got, want;
    for (std::size_t q = 0; q < qs.size(); ++q) {
        tree.radius_search(qs[q].data(), bound, got, false);
        want.clear();
        nanoflann::RadiusResultSet<float, std::size_t> result(bound, want);
        serial.findNeighbors(result, qs[q].data(), nanoflann::SearchParameters(0.0f, false));
        bool same = got.size() == want.size();
        for (std::size_t j = 0; same && j < got.size(); ++j)
            same = got[j].first == input_index(want[j].first) && got[j].second == want[j].second;
        if (!same) {
            std::printf("radius differs at query %zu: %zu vs %zu found\n", q, got.size(),
                        want.size());
            return 0;
        }
        found += got.size();
    }
    std::printf("radius same %zu %zu\n", qs.size(), found);
    return 0;
}
