#pragma once
// The merge run: joins labels whose regions are planar, touch, have parallel
// normals and lie in one plane, then renumbers the groups densely.

#include <cstdint>
#include <vector>

#include "bramid/progress_state.h"
#include "common/point_cloud.h"

namespace bramid {

struct PlanarMergeParams {
    float neighbor_radius = 0.05f;
    std::int32_t min_contact_points = 5;
    float planarity_threshold = 0.6f;
    float normal_angle_deg = 10.0f;
    float plane_distance_threshold = 0.03f;
    std::int32_t min_region_size = 20;  // in finite members
};

struct PlanarMergeResult {
    std::vector<std::int32_t> labels;
    std::int32_t num_points = 0;
    std::int32_t num_input_regions = 0;
    std::int32_t num_planar_regions = 0;
    std::int32_t num_adjacency_pairs = 0;
    std::int32_t num_merge_candidates = 0;
    std::int32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

// Runs the five stages; `progress` may be null. Throws std::runtime_error
// when `labels` does not hold one label per point.
PlanarMergeResult run_planar_merge(const std::vector<cloud::Point3>& points,
                                   const std::vector<std::int32_t>& labels,
                                   const PlanarMergeParams& params,
                                   BramidProgressState* progress);

}  // namespace bramid
