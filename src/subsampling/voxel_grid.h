#pragma once
// Hash grid of cubic cells over a set of points, used by the thinning pass to
// find the points that can lie within the minimum distance of a given one.

#include <cstdint>
#include <unordered_map>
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
    std::uint64_t operator()(const VoxelKey& key) const noexcept;
};

// Cell -> ascending indices of the points binned into it.
using VoxelGrid = std::unordered_map<VoxelKey, std::vector<std::uint32_t>, VoxelKeyHash>;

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

// Bins every row of `points` whose coordinates are all finite into its cell
// for the distance `voxel_size`; rows with a NaN or an infinity are left out.
// Throws std::runtime_error unless voxel_size > 0.
VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size);

}  // namespace subsampling
