#pragma once
// Greedy minimum-distance thinning in input order.

#include <cstdint>
#include <vector>

#include "subsampling/voxel_grid.h"

namespace subsampling {

// One byte per row of `points`, 1 = kept. The result is that of visiting the
// rows in order and keeping a row when no earlier kept row lies within
// `min_distance` of it: with p and q the two rows as given, dx = p.x - q.x
// (and so on) and d2 = (dx*dx + dy*dy) + dz*dz in single precision, the
// inclusive test d2 <= min_distance^2; where min_distance^2 overflows a float,
// d2 and the bound are formed in double from the same float differences. A
// NaN distance never suppresses. Throws std::runtime_error unless
// min_distance > 0.
std::vector<std::uint8_t> compute_subsample_mask(ConstPointsRef points, float min_distance);

}  // namespace subsampling
