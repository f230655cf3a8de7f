#pragma once
// Plane summary of every labelled region: centroid, covariance eigenvalues,
// unit normal and planarity.

#include <cstdint>
#include <vector>

#include "bramid/label_regions.h"
#include "common/point_cloud.h"

namespace bramid {

struct RegionGeometry {
    std::int32_t label = -1;
    std::uint64_t count = 0;   // all points with the label, finite or not
    std::uint64_t finite = 0;  // those whose coordinates are all finite
    float centroid[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};
    float eigenvalues[3] = {0.0f, 0.0f, 0.0f};  // ascending
    float planarity = 0.0f;
    bool valid = false;
};

// 1 - l0 / (l0 + l1 + l2), floored at 0; 0 when the sum is not above 1e-8.
float planarity_from_eigenvalues(float l0, float l1, float l2);

// One record per region, in region order. The centroid and the plane come
// from the members whose coordinates are all finite; a region without such
// a member keeps the defaults and is not valid.
std::vector<RegionGeometry> compute_region_geometry(const std::vector<cloud::Point3>& points,
                                                    const LabelRegions& regions);

}  // namespace bramid
