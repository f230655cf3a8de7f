#pragma once
// Grid of cubic cells over the finite points of a cloud, used by the thinning
// pass to find the points that can lie within the minimum distance of a given
// one. The points are stored cell after cell, their coordinates in three flat
// arrays. Cells are numbered densely over the box of occupied cells when that
// box holds few cells per point, with cells up to a few times wider than
// needed where that makes it so, else through a hash index of the occupied
// cells. Wider cells only add candidates: the distance test decides.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "common/open_addressing.h"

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

// Entries [begin, end) of the grid.
struct EntryRange {
    std::uint32_t begin;
    std::uint32_t end;
};

// The entries of the occupied cells among the 3 x 3 x 3 cells around a
// point, ranges that touch merged.
struct BlockRanges {
    std::array<EntryRange, 27> ranges;
    int count = 0;

    void add(EntryRange range) {
        if (range.begin == range.end) return;
        if (count > 0 && ranges[count - 1].end == range.begin)
            ranges[count - 1].end = range.end;
        else
            ranges[count++] = range;
    }
};

class VoxelGrid {
public:
    static constexpr std::uint32_t kNone = cloud::PositionIndex::kNone;

    // The entry of row i; kNone for a row with a NaN or an infinity.
    std::uint32_t entry_of(std::size_t row) const { return entry_of_[row]; }
    std::uint32_t entry_count() const { return static_cast<std::uint32_t>(x_.size()); }
    // Coordinates by entry; a cell's entries ascend by row index.
    const float* x() const { return x_.data(); }
    const float* y() const { return y_.data(); }
    const float* z() const { return z_.data(); }

    // The entries of the cells around the cell of a finite point.
    void block_around(const float* p, BlockRanges& out) const;

private:
    friend VoxelGrid build_voxel_grid(ConstPointsRef points, float min_distance);

    std::array<std::int64_t, 3> cell_key(const float* p) const;
    // Dense number of the cell at offsets (x, y, z) from `lowest_`, each
    // within its extent.
    std::int64_t dense_cell(std::int64_t x, std::int64_t y, std::int64_t z) const {
        return (x * extent_[1] + y) * extent_[2] + z;
    }
    // The cell number of a finite point, an index into the cell starts.
    std::uint32_t cell_of(const float* p) const;
    EntryRange cell_entries(std::uint32_t cell) const { return {starts_[cell], starts_[cell + 1]}; }
    std::size_t choose_frame(ConstPointsRef points, float min_distance);
    std::vector<std::uint32_t> number_cells(ConstPointsRef points, std::size_t dense_cells);
    void fill_cells(ConstPointsRef points, std::vector<std::uint32_t> cell_of_row);

    double inverse_edge_ = 0.0;
    // Dense numbering: cell coordinates less `lowest_`, x major, z minor.
    bool dense_ = false;
    std::array<std::int64_t, 3> lowest_{};
    std::array<std::int64_t, 3> extent_{};
    // Hash numbering: cell number = position in `keys_`.
    std::vector<VoxelKey> keys_;
    cloud::PositionIndex index_;

    std::vector<std::uint32_t> starts_;    // cell c holds entries [starts[c], starts[c+1])
    std::vector<std::uint32_t> entry_of_;  // by row
    std::vector<float> x_;
    std::vector<float> y_;
    std::vector<float> z_;
};

// Bins every row of `points` whose coordinates are all finite into cells
// that serve the minimum distance `min_distance` (finite and > 0; the caller
// checks); rows with a NaN or an infinity are left out.
VoxelGrid build_voxel_grid(ConstPointsRef points, float min_distance);

}  // namespace subsampling
