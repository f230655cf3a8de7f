#pragma once
// A visiting order of points that keeps neighbours close together in memory.

#include <cstdint>
#include <vector>

#include "common/point_cloud.h"

namespace bramid {

// Permutation of 0 .. N-1 that sorts the points by the Z-order of a
// 2048-cell-per-axis grid over the box of their finite coordinates; ties
// keep input order. NaN coordinates fall in cell 0, infinities in the end
// cells. Input order for 2^31 points or more.
std::vector<std::uint32_t> spatial_order(const std::vector<cloud::Point3>& points);

}  // namespace bramid
