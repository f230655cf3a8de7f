#pragma once
// Grid of cubic cells over the finite points of a cloud, used by the thinning
// pass to find the points that can lie within the minimum distance of a given
// one. The points are stored cell after cell, their coordinates in three flat
// arrays. Cells are numbered densely over the box of occupied cells when that
// box holds few cells per point, with cells up to a few times wider than
// needed where that makes it so, else through a hash index of the occupied
// cells. Wider cells only add candidates: the distance test decides.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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
    if (std::fabs(scaled) < 0x1p39) {  // false for NaN
        // floor, without a library call: the truncation is exact here.
        const auto truncated = static_cast<std::int64_t>(scaled);
        return truncated - (static_cast<double>(truncated) > scaled ? 1 : 0);
    }
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return (std::int64_t{1} << 40) + static_cast<std::int64_t>(bits);
}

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
    friend VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

    std::array<std::int64_t, 3> cell_key(const float* p) const;
    // The cell number of a finite point, an index into the cell starts.
    std::uint32_t cell_of(const float* p) const;
    EntryRange cell_entries(std::uint32_t cell) const { return {starts_[cell], starts_[cell + 1]}; }
    double dense_frame(const std::array<float, 3>& lo, const std::array<float, 3>& hi, double inverse_edge);
    std::size_t choose_frame(ConstPointsRef points, float voxel_size);
    void number_cells(ConstPointsRef points, std::size_t dense_cells);
    void fill_cells(ConstPointsRef points);

    double inverse_edge_ = 0.0;
    // Dense numbering: cell coordinates less `lowest_`, x major, z minor.
    bool dense_ = false;
    std::array<std::int64_t, 3> lowest_{};
    std::array<std::uint64_t, 3> extent_{};
    // Hash numbering: cell number = position in `keys_`.
    std::vector<VoxelKey> keys_;
    cloud::PositionIndex index_;

    std::vector<std::uint32_t> starts_;    // cell c holds entries [starts[c], starts[c+1])
    std::vector<std::uint32_t> entry_of_;  // by row; the cell number while building
    std::vector<float> x_;
    std::vector<float> y_;
    std::vector<float> z_;
};

// Bins every row of `points` whose coordinates are all finite into its cell
// for the distance `voxel_size`; rows with a NaN or an infinity are left out.
// Throws std::runtime_error unless voxel_size > 0.
VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

}  // namespace subsampling
