#pragma once
// Greedy minimum-distance thinning in input order.

#include <cstdint>
#include <vector>

#include "subsampling/voxel_grid.h"

namespace subsampling {

// One byte per row of `points`, 1 = kept. Rows are visited in order; a row is
// kept when no earlier kept row lies within `min_distance` of it, measured on
// the coordinates shifted by the per-axis minimum of the finite values, with
// d2 = (dx*dx + dy*dy) + dz*dz in single precision and the inclusive test
// d2 <= min_distance^2. A NaN distance never suppresses.
// Throws std::runtime_error unless min_distance > 0.
std::vector<std::uint8_t> compute_subsample_mask(ConstPointsRef points, float min_distance);

}  // namespace subsampling
