// Reconciliation checks.
//   reconcile_check ENABLED ANGLE_DEG DISTANCE_FACTOR
// Nine points, cores {0,1,2} {3,4,5} {6,7,8}. Chunk 0 grew A (normal z),
// chunk 1 B (tilted 4 degrees about y), chunk 2 C (tilted 8 degrees) and D
// (zero normal). The centroids lie on a line along y, in every plane. A-B,
// B-C and A-C share points (A-C fail the 5 degree test), D shares point 0
// with A and holds no core point of its own chunk. Points 2 and 5 have no
// region in their own chunk. Prints "R K", the labels and the plane of every
// merged group.
//   reconcile_check groups POINTS REGIONS R
// One chunk of R regions, merge disabled. POINTS holds N x 3 float32 points,
// REGIONS N pairs of int32: the point's region (-1 for none) and 1 when the
// point is in the chunk's core, else 0. Prints "R K", the labels, and each
// group's centroid, normal (%.9g) and labelled point count.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sorvane/reconcile.h"

namespace {

template <class T>
bool read_file(const char* path, std::vector<T>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    T value;
    while (std::fread(&value, sizeof(T), 1, f) == 1) out.push_back(value);
    std::fclose(f);
    return true;
}

int one_chunk_groups(const char* points_path, const char* regions_path, std::size_t n_regions) {
    cloud::PointCloud pc;
    std::vector<std::array<std::int32_t, 2>> rows;
    if (!read_file(points_path, pc.points) || !read_file(regions_path, rows)) return 2;
    if (rows.size() != pc.points.size()) return 2;
    std::vector<sorvane::Chunk> chunks(1);
    std::vector<sorvane::ChunkResult> results(1);
    results[0].regions.resize(n_regions);
    for (std::size_t p = 0; p < rows.size(); ++p) {
        const auto [region, in_core] = rows[p];
        if (in_core) chunks[0].core.push_back(p);
        if (region < 0) continue;
        const auto r = static_cast<std::size_t>(region);
        if (r >= n_regions) return 2;
        results[0].point_region.emplace(p, r);
    }
    std::vector<sorvane::ChunkPlanes> planes;
    planes.push_back(sorvane::condense_chunk(results[0], chunks[0]));
    sorvane::MergeParams merge;
    merge.enabled = false;
    std::vector<std::int32_t> labels(pc.points.size(), -1);
    const auto out = sorvane::reconcile_chunks(pc, chunks, planes, merge, 0.03f, labels, nullptr);
    std::printf("%zu %zu\n", out.num_regions_pre_merge, out.merged_regions.size());
    std::vector<std::size_t> count(out.merged_regions.size(), 0);
    for (std::int32_t v : labels) {
        std::printf("%d ", v);
        const auto g = static_cast<std::size_t>(v);
        if (v >= 0 && g < count.size()) count[g] += 1;
    }
    std::printf("\n");
    for (std::size_t g = 0; g < out.merged_regions.size(); ++g) {
        const sorvane::Region& r = out.merged_regions[g];
        std::printf("%.9g %.9g %.9g %.9g %.9g %.9g %zu\n", r.centroid[0], r.centroid[1],
                    r.centroid[2], r.normal[0], r.normal[1], r.normal[2], count[g]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::strcmp(argv[1], "groups") == 0)
        return one_chunk_groups(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
    if (argc < 4) return 1;
    sorvane::MergeParams merge;
    merge.enabled = std::atoi(argv[1]) != 0;
    merge.angle_deg = std::strtof(argv[2], nullptr);
    merge.distance_factor = std::strtof(argv[3], nullptr);
    sorvane::clamp_merge(merge);

    cloud::PointCloud pc;
    for (int i = 0; i < 9; ++i)
        pc.points.push_back({static_cast<float>(i), static_cast<float>(i % 3), 0.5f * (i % 2)});
    std::vector<sorvane::Chunk> chunks(3);
    for (std::size_t c = 0; c < 3; ++c) {
        chunks[c].id = c;
        for (std::size_t k = 0; k < 3; ++k) chunks[c].core.push_back(3 * c + k);
    }
    auto region = [](float cy, float deg) {
        sorvane::Region r;
        const float t = deg * 3.1415927f / 180.0f;
        r.centroid = {0.0f, cy, 0.0f};
        r.normal = {std::sin(t), 0.0f, std::cos(t)};
        return r;
    };
    std::vector<sorvane::ChunkResult> results(3);
    results[0].regions = {region(0.0f, 0.0f)};
    results[0].point_region = {{0, 0}, {1, 0}, {3, 0}, {6, 0}};
    results[1].regions = {region(1.0f, 4.0f)};
    results[1].point_region = {{3, 0}, {4, 0}, {2, 0}, {7, 0}};
    sorvane::Region d = region(0.0f, 0.0f);
    d.normal = {0.0f, 0.0f, 0.0f};
    results[2].regions = {region(2.0f, 8.0f), d};
    results[2].point_region = {{6, 0}, {7, 0}, {8, 0}, {0, 1}};

    std::vector<std::int32_t> labels(9, -1);
    std::vector<sorvane::ChunkPlanes> planes;
    for (std::size_t c = 0; c < 3; ++c) planes.push_back(sorvane::condense_chunk(results[c], chunks[c]));
    const auto out = sorvane::reconcile_chunks(pc, chunks, planes, merge, 0.03f, labels, nullptr);
    std::printf("%zu %zu\n", out.num_regions_pre_merge, out.merged_regions.size());
    for (std::int32_t v : labels) std::printf("%d ", v);
    std::printf("\n");
    for (const sorvane::Region& r : out.merged_regions)
        std::printf("%.6f %.6f %.6f %.6f %.6f %.6f %zu\n", r.centroid[0], r.centroid[1],
                    r.centroid[2], r.normal[0], r.normal[1], r.normal[2], r.members.size());
    return 0;
}
