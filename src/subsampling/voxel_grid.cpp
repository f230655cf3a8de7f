#include "subsampling/voxel_grid.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace subsampling {

namespace {

// Beyond this many cells from the origin a cell coordinate is taken from the
// value's bits: one float step there is at least 2^15 cells.
constexpr double kScaledLimit = 0x1p39;
constexpr std::int64_t kValueCellBase = std::int64_t{1} << 40;

std::uint64_t splitmix64(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool row_is_finite(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace

std::uint64_t VoxelKeyHash::operator()(const VoxelKey& key) const noexcept {
    return splitmix64(static_cast<std::uint64_t>(key.x)) ^
           (splitmix64(static_cast<std::uint64_t>(key.y)) << 1) ^
           (splitmix64(static_cast<std::uint64_t>(key.z)) << 2);
}

double cell_inverse_edge(float min_distance) {
    const float r2 = min_distance * min_distance;
    // fl(dx*dx) <= r2 bounds dx*dx by r2 plus half an ulp (2^-150 when r2 is
    // subnormal or zero); the difference dx itself is rounded by 2^-24 at
    // most. The factors below are generous margins over both.
    const double bound =
        std::sqrt(static_cast<double>(r2) * (1.0 + 0x1p-20) + 0x1p-148) * (1.0 + 0x1p-20);
    return static_cast<double>(static_cast<float>(1.0 / (bound * (1.0 + 0x1p-16))));
}

std::int64_t cell_coordinate(float v, double inverse_edge) {
    const double scaled = static_cast<double>(v) * inverse_edge;
    if (std::fabs(scaled) < kScaledLimit)  // false for NaN
        return static_cast<std::int64_t>(std::floor(scaled));
    std::uint32_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    return kValueCellBase + static_cast<std::int64_t>(bits);
}

CellRange neighbour_cells(float v, double inverse_edge) {
    const std::int64_t cell = cell_coordinate(v, inverse_edge);
    if (cell >= kValueCellBase) return {cell, cell};
    return {cell - 1, cell + 1};
}

VoxelKey cell_key(const float* point, double inverse_edge) {
    return {cell_coordinate(point[0], inverse_edge), cell_coordinate(point[1], inverse_edge),
            cell_coordinate(point[2], inverse_edge)};
}

VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size) {
    if (!(voxel_size > 0.0f)) throw std::runtime_error("voxel_size must be > 0");
    const auto n = static_cast<std::size_t>(points.rows());
    VoxelGrid grid;
    grid.reserve(n);
    const double inverse_edge = cell_inverse_edge(voxel_size);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        if (!row_is_finite(p)) continue;
        grid[cell_key(p, inverse_edge)].push_back(static_cast<std::uint32_t>(i));
    }
    return grid;
}

}  // namespace subsampling
