#pragma once
// Region growing over the points of one chunk: random flat seeds, growth by
// radius searches with plane refits on a geometric schedule, a fail-rate
// stop rule, components of each region, then two leftover passes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/normals.h"
#include "sorvane/params.h"
#include "sorvane/region.h"

namespace sorvane {

// Snapshot of the seed loop handed to the progress callback.
struct SorvaneRuntime {
    std::uint64_t attempts = 0;
    std::uint64_t consecutive_failures = 0;
    float fail_rate = 0.0f;
    float fail_threshold = 0.0f;
    std::uint64_t remaining = 0;  // in no region and not drawn; non-finite points included
    std::uint64_t regions = 0;
    bool is_final = false;
};

using RuntimeCallback = std::function<void(const SorvaneRuntime&)>;

struct ChunkResult {
    std::vector<Region> regions;                              // local region index = position
    std::unordered_map<std::size_t, std::size_t> point_region;  // point -> local region index
    std::unordered_set<std::size_t> unassigned;                // halo points in no region
};

// Member count of the next refit after one at `next_refit`:
// max(next_refit + 1, ceil(next_refit * multiplier)) in double precision,
// saturated to the 64-bit range; a NaN ceiling or one of -1 or less never
// refits again.
std::size_t next_refit_after(std::size_t next_refit, float multiplier);

// The acceptance test of a point against a region's plane: plane distance
// within the tolerance and normals agreeing more than a threshold that rises
// from cos(alpha) at the centroid to 1 at max_dist_from_cent.
struct PlaneTest {
    float tol;            // epsilon * epsilon_multiplier
    float cos_alpha;
    float max_dist;       // max_dist_from_cent
    bool oriented;

    explicit PlaneTest(const SorvaneParams& params);
    bool fits(const cloud::Point3& centroid, const cloud::Point3& normal,
              const cloud::Point3& point, const cloud::Point3& point_normal) const;
};

// Segments the halo points of one chunk. `chunk_normals` (may be null) takes
// precedence over the cloud's normals. `progress` may be empty.
ChunkResult grow_chunk_regions(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                               const std::unordered_set<std::size_t>& halo, SorvaneParams params,
                               const RuntimeCallback& progress, const ChunkNormals* chunk_normals);

}  // namespace sorvane
