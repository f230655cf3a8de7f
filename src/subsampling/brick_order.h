#pragma once
// Order of the finite rows of a cloud by brick and by cell within the brick.

#include <cstdint>
#include <vector>

#include "subsampling/voxel_grid.h"

namespace subsampling {

struct BrickOrder {
    // The rows whose coordinates are all finite, sorted by brick (cell offsets
    // / 4), then by the cell code within the brick, then by index.
    std::vector<GridEntry> entries;
    // Their sort keys where the offsets fit one: the bricks' Morton code
    // times 64 plus the cell code. Empty when the offsets are too wide; the
    // bricks then come in lexicographic order.
    std::vector<std::uint64_t> keys;
};

// `widest` is the largest cell offset of any finite row on any axis.
BrickOrder brick_order(ConstPointsRef points, const CellFrame& frame, std::uint64_t widest);

// The brick coordinates of a sort key.
VoxelKey key_brick(std::uint64_t key);

}  // namespace subsampling
