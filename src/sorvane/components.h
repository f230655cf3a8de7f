#pragma once
// Connected components of a point set on a grid of cubic cells: occupied
// cells that touch by a face, an edge or a corner are joined. Only occupied
// cells are stored, so memory follows the number of points, not the extent.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/point_cloud.h"

namespace sorvane {

// Cell edge for a given epsilon: float(double(epsilon) * 1.1547).
float component_cell_edge(float epsilon);

// Saturating conversions of the grid: cells per axis (ceil(extent / edge),
// at least 1; NaN and negative give 1) and a cell coordinate in 0 .. n-1
// (NaN and below the range give 0, above it n-1).
std::uint64_t axis_cell_count(float extent, float edge);
std::int64_t axis_cell(float offset, float edge, std::uint64_t count);

// Splits the indices into components. Empty input gives an empty list.
std::vector<std::unordered_set<std::size_t>> connected_components(
    const cloud::PointCloud& points, std::unordered_set<std::size_t> indices, float epsilon);

// Flat form: `component` receives, per position of `indices`, the number of
// its component (0 .. returned count - 1).
std::size_t connected_components(const cloud::PointCloud& points, const std::uint32_t* indices,
                                 std::size_t count, float epsilon,
                                 std::vector<std::uint32_t>& component);

}  // namespace sorvane
