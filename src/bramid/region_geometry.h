#pragma once
// Plane summary of every labelled region: centroid, covariance eigenvalues,
// unit normal and planarity.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.h"

namespace bramid {

using LabelIndexMap = std::unordered_map<std::int32_t, std::int32_t>;

struct RegionGeometry {
    std::int32_t label = -1;
    std::uint64_t count = 0;
    float centroid[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};
    float eigenvalues[3] = {0.0f, 0.0f, 0.0f};  // ascending
    float planarity = 0.0f;
    bool valid = false;
};

// 1 - l0 / (l0 + l1 + l2), floored at 0; 0 when the sum is not above 1e-8.
float planarity_from_eigenvalues(float l0, float l1, float l2);

// One record per entry of `unique_labels` (ascending labels >= 0), in the
// same order. Negative labels belong to no region.
std::vector<RegionGeometry> compute_region_geometry(const std::vector<cloud::Point3>& points,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& unique_labels,
                                                    const LabelIndexMap& label_to_index);

}  // namespace bramid
