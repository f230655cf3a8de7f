#pragma once
// Order of the finite rows of a cloud by brick and by cell within the brick.

#include <cstdint>
#include <vector>

#include "subsampling/voxel_grid.h"

namespace subsampling {

// The indices of the rows whose coordinates are all finite, sorted by brick
// (cell offsets / 4, in Morton order where the offsets allow it), then by the
// cell code within the brick, then by index.
std::vector<std::uint32_t> brick_order(ConstPointsRef points, const CellFrame& frame);

}  // namespace subsampling
