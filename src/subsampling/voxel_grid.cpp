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

std::uint32_t tag_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }

}  // namespace

std::uint64_t VoxelKeyHash::operator()(const VoxelKey& key) const {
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

VoxelGrid::VoxelGrid(std::size_t max_cells) {
    std::size_t capacity = 2;
    while (capacity < 2 * max_cells) capacity *= 2;
    slots_.assign(capacity, Slot{kNoCell, 0});
    mask_ = capacity - 1;
    keys_.reserve(max_cells);
    starts_.reserve(max_cells + 1);
}

std::uint32_t VoxelGrid::find(const VoxelKey& key, std::uint64_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
        const Slot& slot = slots_[s];
        if (slot.cell == kNoCell) return kNoCell;
        if (slot.tag == tag && keys_[slot.cell] == key) return slot.cell;
    }
}

std::uint32_t VoxelGrid::find_or_add(const VoxelKey& key) {
    const std::uint64_t hash = VoxelKeyHash{}(key);
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t s = hash & mask_;; s = (s + 1) & mask_) {
        Slot& slot = slots_[s];
        if (slot.cell == kNoCell) {
            slot = Slot{static_cast<std::uint32_t>(keys_.size()), tag};
            keys_.push_back(key);
            starts_.push_back(0);
            return slot.cell;
        }
        if (slot.tag == tag && keys_[slot.cell] == key) return slot.cell;
    }
}

VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size) {
    if (!(voxel_size > 0.0f)) throw std::runtime_error("voxel_size must be > 0");
    const auto n = static_cast<std::size_t>(points.rows());
    VoxelGrid grid(n);
    const double inverse_edge = cell_inverse_edge(voxel_size);
    // First pass: find each point's cell and count the cells' points.
    std::vector<std::uint32_t> cell_of(n, VoxelGrid::kNoCell);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        if (!row_is_finite(p)) continue;
        cell_of[i] = grid.find_or_add(cell_key(p, inverse_edge));
        ++grid.starts_[cell_of[i]];
    }
    // Counts to list starts, then file the points in ascending order.
    std::uint32_t total = 0;
    for (std::uint32_t& start : grid.starts_) {
        const std::uint32_t count = start;
        start = total;
        total += count;
    }
    grid.starts_.push_back(total);
    std::vector<std::uint32_t> fill(grid.starts_.begin(), grid.starts_.end() - 1);
    grid.indices_.resize(total);
    grid.points_.resize(3 * std::size_t{total});
    for (std::size_t i = 0; i < n; ++i) {
        if (cell_of[i] == VoxelGrid::kNoCell) continue;
        const std::uint32_t entry = fill[cell_of[i]]++;
        grid.indices_[entry] = static_cast<std::uint32_t>(i);
        std::memcpy(&grid.points_[3 * std::size_t{entry}], points.data() + 3 * i, 3 * sizeof(float));
    }
    return grid;
}

}  // namespace subsampling
