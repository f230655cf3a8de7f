#pragma once
// Hash grid of cubic cells over a set of points, used by the thinning pass to
// find the points that can lie within the minimum distance of a given one.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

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

// SplitMix64 output function of each coordinate, combined by shifted xor.
struct VoxelKeyHash {
    std::uint64_t operator()(const VoxelKey& key) const;
};

inline bool row_is_finite(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// Inclusive range of cell coordinates on one axis.
struct CellRange {
    std::int64_t lo;
    std::int64_t hi;
};

// Reciprocal of the cell edge that serves a minimum distance r. The edge is
// slightly longer than any per-axis offset that can still pass the rounded
// test d2 <= r*r (never below about 2^-74, where r*r underflows), so the
// points that pass always lie in the cells next to each other. The value is
// a float widened to double: the product with a float coordinate is exact.
double cell_inverse_edge(float min_distance);

// Cell coordinate of one coordinate value: floor(v * inverse_edge) while that
// stays within +-2^39; beyond it (and for NaN or infinity) a coordinate taken
// from the bit pattern of v, outside the range of the floored ones. There one
// float step spans thousands of cells, so only equal values can pass the
// distance test and a cell per value keeps them apart at no cost.
std::int64_t cell_coordinate(float v, double inverse_edge);

// The cells on one axis that may hold a point passing the distance test with
// a point whose coordinate is v.
CellRange neighbour_cells(float v, double inverse_edge);

VoxelKey cell_key(const float* point, double inverse_edge);

// The occupied cells of a point set, each with the ascending indices of its
// points and a copy of their coordinates. Cells are found through an
// open-addressing table (linear probing, at most half full, sized once for N
// cells); the lists of all cells lie in shared arrays, cell after cell.
class VoxelGrid {
public:
    static constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;

    // kNoCell when no point lies in the cell.
    std::uint32_t find(const VoxelKey& key, std::uint64_t hash) const;
    std::uint32_t find(const VoxelKey& key) const { return find(key, VoxelKeyHash{}(key)); }
    // Hint that `find` with this hash follows soon.
    void prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[hash & mask_]); }

    std::size_t cell_count() const { return keys_.size(); }
    // The cell's entries are [first(cell), first(cell + 1)): entry e is point
    // index(e), at coordinates point(e).
    std::uint32_t first(std::uint32_t cell) const { return starts_[cell]; }
    std::uint32_t index(std::uint32_t entry) const { return indices_[entry]; }
    const float* point(std::uint32_t entry) const { return points_.data() + 3 * std::size_t{entry}; }
    // Second hint, once the slot is at hand: the cell's key and list start.
    void prefetch_cell(std::uint64_t hash) const {
        const Slot& slot = slots_[hash & mask_];
        if (slot.cell == kNoCell) return;
        __builtin_prefetch(&keys_[slot.cell]);
        __builtin_prefetch(&starts_[slot.cell]);
    }
    void prefetch_entries(std::uint32_t entry) const {
        __builtin_prefetch(&indices_[entry]);
        __builtin_prefetch(point(entry));
    }

private:
    friend VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

    struct Slot {
        std::uint32_t cell;  // kNoCell when empty
        std::uint32_t tag;   // high half of the key's hash
    };

    explicit VoxelGrid(std::size_t max_cells);
    std::uint32_t find_or_add(const VoxelKey& key);

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::vector<VoxelKey> keys_;
    std::vector<std::uint32_t> starts_;  // cell c holds indices_[starts_[c], starts_[c+1])
    std::vector<std::uint32_t> indices_;
    std::vector<float> points_;
};

// Bins every row of `points` whose coordinates are all finite into its cell
// for the distance `voxel_size`; rows with a NaN or an infinity are left out.
// Throws std::runtime_error unless voxel_size > 0.
VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

}  // namespace subsampling
