#pragma once
// Grid of cubic cells over a set of points, used by the thinning pass to find
// the points that can lie within the minimum distance of a given one. The
// occupied cells are grouped into bricks of 4 x 4 x 4 cells, and the points are
// stored brick after brick and cell after cell, so that points close in space
// are close in memory whatever the order of the input rows.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <Eigen/Core>

#include "common/open_addressing.h"
#include "common/point_cloud.h"

namespace subsampling {

using PointsMatrix = Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>;
// Read-only view of N rows of (x, y, z), row-major with a row stride of 3.
using ConstPointsRef = Eigen::Map<const PointsMatrix>;

struct VoxelKey {
    std::int64_t x;
    std::int64_t y;
    std::int64_t z;
    bool operator==(const VoxelKey& other) const {
        return x == other.x && y == other.y && z == other.z;
    }
};

// Reciprocal of the cell edge that serves a minimum distance r. The edge is
// slightly longer than any per-axis offset that can still pass the distance
// test (d2 <= r*r in float32, or in double where r*r overflows a float; never
// below about 2^-74, where r*r underflows), so the points that pass always lie
// in the same or adjacent cells. The value is a float widened to double: its
// product with a float coordinate is exact.
double cell_inverse_edge(float min_distance);

// Cell coordinate of one coordinate value: floor(v * inverse_edge) while that
// stays within +-2^39; beyond it (and for NaN or infinity) a coordinate taken
// from the bit pattern of v, outside the range of the floored ones. There one
// float step spans thousands of cells, so only equal values can pass the
// distance test and a cell per value keeps them apart at no cost.
inline std::int64_t cell_coordinate(float v, double inverse_edge) {
    const double scaled = static_cast<double>(v) * inverse_edge;
    if (std::fabs(scaled) < 0x1p39)  // false for NaN
        return static_cast<std::int64_t>(std::floor(scaled));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return (std::int64_t{1} << 40) + static_cast<std::int64_t>(bits);
}

// Cell coordinates relative to the lowest occupied cell of each axis. The
// neighbour below the lowest cell wraps around to a value that no cell has.
using CellOffset = std::array<std::uint64_t, 3>;

struct CellFrame {
    double inverse_edge = 0.0;
    std::array<std::int64_t, 3> lowest{};

    CellOffset offset(const float* p) const {
        CellOffset u;
        for (int a = 0; a < 3; ++a)
            u[a] = static_cast<std::uint64_t>(cell_coordinate(p[a], inverse_edge)) -
                   static_cast<std::uint64_t>(lowest[a]);
        return u;
    }
};

// Position of a cell inside its brick: x major, z minor, so that the cells of
// a brick stacked along z lie next to each other.
inline unsigned brick_cell_code(const CellOffset& u) {
    return static_cast<unsigned>(((u[0] & 3) << 4) | ((u[1] & 3) << 2) | (u[2] & 3));
}

// A point of the grid: its row index and a copy of its coordinates.
struct GridEntry {
    std::uint32_t index;
    float point[3];
};

// Entries or cells [begin, end) of the grid.
struct IndexRange {
    std::uint32_t begin;
    std::uint32_t end;
};
using NeighbourRanges = std::array<IndexRange, 27>;

// The cells of one brick and the layer of cells around it, 6 x 6 x 6, indexed
// (x * 6 + y) * 6 + z with the brick's own cells at 1..4; empty ranges for
// cells without points.
using BrickHalo = std::array<IndexRange, 216>;

// The entries of the occupied cells among the 3 x 3 x 3 cells around the cell
// of the halo's brick with the given code, in the order and form of
// VoxelGrid::neighbour_ranges.
int halo_neighbour_ranges(const BrickHalo& halo, unsigned code, NeighbourRanges& out);

class VoxelGrid {
public:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

    const CellFrame& frame() const { return frame_; }

    // Entry e is input row index(e), at coordinates point(e) (a copy).
    std::uint32_t entry_count() const { return static_cast<std::uint32_t>(entries_.size()); }
    std::uint32_t index(std::uint32_t e) const { return entries_[e].index; }
    const float* point(std::uint32_t e) const { return entries_[e].point; }

    // Cells in storage order; a cell's entries ascend by row index.
    IndexRange cell_entries(std::uint32_t cell) const {
        return {cell_starts_[cell], cell_starts_[cell + 1]};
    }
    unsigned cell_code(std::uint32_t cell) const { return cell_codes_[cell]; }

    // Bricks in storage order, each holding the cells [first, last).
    std::uint32_t brick_count() const { return static_cast<std::uint32_t>(brick_keys_.size()); }
    const VoxelKey& brick_key(std::uint32_t brick) const { return brick_keys_[brick]; }
    IndexRange brick_cells(std::uint32_t brick) const {
        return {brick_cells_[brick], brick_cells_[brick + 1]};
    }
    // The entries of the brick's cells and of the cells around it.
    void fill_halo(std::uint32_t brick, BrickHalo& halo) const;

    // The entries of the occupied cells among the 3 x 3 x 3 cells around cell
    // u, x outermost and z innermost, ranges that touch merged; returns their
    // number.
    int neighbour_ranges(const CellOffset& u, NeighbourRanges& out) const;

private:
    friend VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

    std::uint32_t find_brick(const VoxelKey& key) const;
    void place_cells(std::uint32_t brick, const std::array<int, 3>& side, BrickHalo& halo) const;
    std::uint32_t find_cell(std::uint32_t brick, unsigned code) const;
    // Cells and bricks from the sorted entries and their sort keys (recomputed
    // from the coordinates when there are none).
    void divide_cells(const std::vector<std::uint64_t>& keys);
    void add_cell(std::uint32_t entry, unsigned code, const VoxelKey* new_brick);
    void index_bricks();

    CellFrame frame_;
    std::vector<GridEntry> entries_;
    std::vector<std::uint32_t> cell_starts_;  // cell c holds entries [starts[c], starts[c+1])
    std::vector<std::uint8_t> cell_codes_;
    std::vector<VoxelKey> brick_keys_;  // brick coordinates: cell offsets / 4
    std::vector<std::uint32_t> brick_cells_;  // brick b holds cells [cells[b], cells[b+1])
    // Bricks with many cells have a table from cell code to cell (0xFF: none);
    // the others are searched.
    std::vector<std::uint32_t> brick_tables_;
    std::vector<std::uint8_t> tables_;
    cloud::PositionIndex brick_index_;  // position in brick_keys_ by key
};

// Bins every row of `points` whose coordinates are all finite into its cell
// for the distance `voxel_size`; rows with a NaN or an infinity are left out.
// Throws std::runtime_error unless voxel_size > 0.
VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

}  // namespace subsampling
