#pragma once
// Cross-chunk reconciliation: gathers the regions of all chunks into one
// numbering, labels each point from the chunk whose core holds it, merges
// regions that share points and lie on one plane, and rebuilds one region
// per merged group from its labelled points.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "common/point_cloud.h"
#include "sorvane/chunks.h"
#include "sorvane/grower.h"
#include "sorvane/progress_state.h"
#include "sorvane/region.h"

namespace sorvane {

struct MergeParams {
    bool enabled = true;
    float angle_deg = 5.0f;
    float distance_factor = 3.0f;
};

// angle_deg into [0, 90] (NaN stays); distance_factor not above 0, or NaN,
// becomes 0.
void clamp_merge(MergeParams& params);

struct PairHash {
    std::size_t operator()(const std::pair<std::size_t, std::size_t>& pair) const {
        const std::hash<std::size_t> h;
        return h(pair.first) ^ (h(pair.second) << 1);
    }
};

// True when the two regions pass the angle and the two distance tests.
bool regions_coplanar(const Region& a, const Region& b, float angle_deg, float tol);

// What reconciliation reads of one chunk's result: its regions' planes
// (members emptied), every (point, local region) pair ascending by point,
// and the local region of each core point in core order, -1 for none.
struct ChunkPlanes {
    std::vector<Region> regions;
    std::vector<std::pair<std::size_t, std::size_t>> point_region;
    std::vector<std::int32_t> core_region;
};

// Condenses a chunk's result, which is left empty.
ChunkPlanes condense_chunk(ChunkResult& result, const Chunk& chunk);

struct ReconcileResult {
    // One region per merged group, its plane fitted to the points labelled
    // with its id. The labels hold the membership: `members` stays empty.
    std::vector<Region> merged_regions;
    std::size_t num_regions_pre_merge = 0;
};

// `labels` holds N entries of -1 on entry and the group ids on return;
// `results` holds one entry per chunk and is emptied. Prints the Stage 4 line.
ReconcileResult reconcile_chunks(const cloud::PointCloud& cloud, const std::vector<Chunk>& chunks,
                                 std::vector<ChunkPlanes>& results, const MergeParams& merge,
                                 float epsilon, std::vector<std::int32_t>& labels,
                                 ProgressState* progress);

}  // namespace sorvane
