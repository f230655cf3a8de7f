// Reconciliation of hand-built chunk results.
//   reconcile_check ENABLED ANGLE_DEG DISTANCE_FACTOR
// Nine points, cores {0,1,2} {3,4,5} {6,7,8}. Chunk 0 grew A (normal z),
// chunk 1 B (tilted 4 degrees about y), chunk 2 C (tilted 8 degrees) and D
// (zero normal). The centroids lie on a line along y, in every plane. A-B,
// B-C and A-C share points (A-C fail the 5 degree test), D shares point 0
// with A and holds no core point of its own chunk. Points 2 and 5 have no
// region in their own chunk. Prints "R K", the labels and the plane of every
// merged group.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "sorvane/reconcile.h"

int main(int argc, char** argv) {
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
