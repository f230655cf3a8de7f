#include "subsampling/voxel_grid.h"

#include <algorithm>
#include <stdexcept>

#include "common/bounding_box.h"
#include "common/point_cloud.h"

namespace subsampling {

namespace {

// Dense numbering when the box of occupied cells holds at most this many
// cells per point (plus a few): the cell starts then cost at most 16 bytes
// per point, and a neighbour is an index away instead of a hash lookup.
constexpr double kDenseCellsPerPoint = 4.0;
constexpr double kDenseSpareCells = 4096.0;
// Cell numbers and entry positions are 32-bit.
constexpr double kMostCells = 0x1p31;
// Cells may grow to this many times the least edge to make the box dense:
// a block then holds up to kMostWidening^3 times the volume to search.
constexpr double kMostWidening = 3.0;

std::uint64_t key_hash(const VoxelKey& key) { return cloud::hash_cell(key.x, key.y, key.z); }

}  // namespace

double cell_inverse_edge(float min_distance) {
    const float r2 = min_distance * min_distance;
    double bound = 0.0;
    if (std::isinf(r2)) {
        // Compared in double: dx*dx <= d2 <= r*r bounds |dx| by r, and dx
        // itself is rounded by 2^-24 at most.
        bound = static_cast<double>(min_distance) * (1.0 + 0x1p-20);
    } else {
        // fl(dx*dx) <= r2 bounds dx*dx by r2 plus half an ulp (2^-150 when r2
        // is subnormal or zero); the difference dx itself is rounded by 2^-24
        // at most. The factors below are generous margins over both.
        bound = std::sqrt(static_cast<double>(r2) * (1.0 + 0x1p-20) + 0x1p-148) * (1.0 + 0x1p-20);
    }
    return static_cast<double>(static_cast<float>(1.0 / (bound * (1.0 + 0x1p-16))));
}

std::array<std::int64_t, 3> VoxelGrid::cell_key(const float* p) const {
    return {cell_coordinate(p[0], inverse_edge_), cell_coordinate(p[1], inverse_edge_),
            cell_coordinate(p[2], inverse_edge_)};
}

std::uint32_t VoxelGrid::cell_of(const float* p) const {
    const std::array<std::int64_t, 3> c = cell_key(p);
    if (dense_) {
        const auto o = [&](int a) { return static_cast<std::uint64_t>(c[a] - lowest_[a]); };
        return static_cast<std::uint32_t>((o(0) * extent_[1] + o(1)) * extent_[2] + o(2));
    }
    const VoxelKey key{c[0], c[1], c[2]};
    return index_.find(key_hash(key), [&](std::uint32_t at) { return keys_[at] == key; });
}

void VoxelGrid::block_around(const float* p, BlockRanges& out) const {
    out.count = 0;
    const std::array<std::int64_t, 3> c = cell_key(p);
    if (dense_) {
        // Per column of cells along z, the up to three cells around p are
        // numbered in a row, so their entries form one range.
        std::array<std::int64_t, 3> o;
        for (int a = 0; a < 3; ++a) o[a] = c[a] - lowest_[a];
        const auto ny = static_cast<std::int64_t>(extent_[1]);
        const auto nz = static_cast<std::int64_t>(extent_[2]);
        const std::int64_t zlo = std::max<std::int64_t>(o[2] - 1, 0);
        const std::int64_t zhi = std::min<std::int64_t>(o[2] + 1, nz - 1);
        for (std::int64_t x = o[0] - 1; x <= o[0] + 1; ++x) {
            if (x < 0 || x >= static_cast<std::int64_t>(extent_[0])) continue;
            for (std::int64_t y = o[1] - 1; y <= o[1] + 1; ++y) {
                if (y < 0 || y >= ny) continue;
                const auto column = static_cast<std::size_t>((x * ny + y) * nz);
                out.add({starts_[column + zlo], starts_[column + zhi + 1]});
            }
        }
        return;
    }
    // The 27 lookups miss the cache when the cells are many: their slots,
    // then the keys they point to, are fetched before any is probed.
    std::array<VoxelKey, 27> keys;
    std::array<std::uint64_t, 27> hashes;
    std::array<const std::uint32_t*, 27> slots;
    int count = 0;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dz = -1; dz <= 1; ++dz, ++count) {
                keys[count] = {c[0] + dx, c[1] + dy, c[2] + dz};
                hashes[count] = key_hash(keys[count]);
                slots[count] = index_.prefetch(hashes[count]);
            }
    for (int k = 0; k < 27; ++k)
        if (*slots[k] != kNone) __builtin_prefetch(&keys_[*slots[k]]);
    for (int k = 0; k < 27; ++k) {
        const VoxelKey& key = keys[k];
        const std::uint32_t cell =
            index_.find(hashes[k], [&](std::uint32_t at) { return keys_[at] == key; });
        if (cell != kNone) out.add(cell_entries(cell));
    }
}

// The dense frame for cells of the given inverse edge: the lowest cell and
// the number of cells on each axis, and their product; 0 when the bounds
// leave the range where cell coordinates are floored (they are monotone
// only there).
double VoxelGrid::dense_frame(const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                              double inverse_edge) {
    double cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        if (!(std::fabs(lo[a] * inverse_edge) < 0x1p38) || !(std::fabs(hi[a] * inverse_edge) < 0x1p38))
            return 0.0;
        lowest_[a] = cell_coordinate(lo[a], inverse_edge);
        extent_[a] = static_cast<std::uint64_t>(cell_coordinate(hi[a], inverse_edge) - lowest_[a] + 1);
        cells *= static_cast<double>(extent_[a]);
    }
    return cells;
}

// Chooses the numbering: dense over the least cells when their box is small
// enough, else dense over cells up to kMostWidening times wider, else hashed.
// Returns the number of dense cells, 0 for hashing.
std::size_t VoxelGrid::choose_frame(ConstPointsRef points, float voxel_size) {
    inverse_edge_ = cell_inverse_edge(voxel_size);
    const auto n = static_cast<std::size_t>(points.rows());
    cloud::BoundingBox box = cloud::finite_points_box(points.data(), n);
    if (box.min[0] > box.max[0]) box.min = box.max = {0.0f, 0.0f, 0.0f};  // no finite row
    const double limit = std::min(kMostCells, kDenseCellsPerPoint * static_cast<double>(n) +
                                                  kDenseSpareCells);
    double cells = dense_frame(box.min, box.max, inverse_edge_);
    if (cells == 0.0) return 0;
    // Each axis holds about 1/widening as many cells; try a little wider
    // until the box fits.
    for (double widening = std::cbrt(cells / limit); cells > limit; widening *= 1.05) {
        if (widening > kMostWidening) return 0;
        const double wider = static_cast<double>(static_cast<float>(inverse_edge_ / widening));
        cells = dense_frame(box.min, box.max, wider);
        if (cells > 0.0 && cells <= limit) inverse_edge_ = wider;
    }
    return static_cast<std::size_t>(cells);
}

// The cell number of every finite row into entry_of_, kNone for the others,
// and the count of each cell's rows into starts_.
void VoxelGrid::number_cells(ConstPointsRef points, std::size_t dense_cells) {
    const auto n = static_cast<std::size_t>(points.rows());
    dense_ = dense_cells > 0;
    entry_of_.assign(n, kNone);
    if (dense_) starts_.assign(dense_cells + 1, 0);
    else index_ = cloud::PositionIndex(n);
    VoxelKey last{0, 0, 0};
    std::uint32_t last_cell = kNone;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        if (!cloud::is_finite3(p)) continue;
        if (dense_) {
            entry_of_[i] = cell_of(p);
        } else {
            // Rows in scan order often share the cell of the row before.
            const std::array<std::int64_t, 3> c = cell_key(p);
            const VoxelKey key{c[0], c[1], c[2]};
            if (last_cell == kNone || !(key == last)) {
                const auto next = static_cast<std::uint32_t>(keys_.size());
                last_cell = index_.insert(key_hash(key), [&](std::uint32_t at) { return keys_[at] == key; },
                                          next);
                if (last_cell == next) {
                    keys_.push_back(key);
                    starts_.push_back(0);
                }
                last = key;
            }
            entry_of_[i] = last_cell;
        }
        ++starts_[entry_of_[i]];
    }
    if (!dense_) starts_.push_back(0);
}

// Counts to cell ends, then the rows placed from the last to the first, so
// that each cell's start is its lowest entry and its rows ascend.
void VoxelGrid::fill_cells(ConstPointsRef points) {
    std::uint32_t total = 0;
    for (std::size_t c = 0; c + 1 < starts_.size(); ++c) {
        total += starts_[c];
        starts_[c] = total;
    }
    starts_.back() = total;
    x_.resize(total);
    y_.resize(total);
    z_.resize(total);
    for (std::size_t i = entry_of_.size(); i-- > 0;) {
        if (entry_of_[i] == kNone) continue;
        const std::uint32_t e = --starts_[entry_of_[i]];
        entry_of_[i] = e;
        const float* p = points.data() + 3 * i;
        x_[e] = p[0];
        y_[e] = p[1];
        z_[e] = p[2];
    }
}

VoxelGrid build_voxel_grid(ConstPointsRef points, float voxel_size) {
    if (!(voxel_size > 0.0f)) throw std::runtime_error("voxel_size must be > 0");
    VoxelGrid grid;
    grid.number_cells(points, grid.choose_frame(points, voxel_size));
    grid.fill_cells(points);
    return grid;
}

}  // namespace subsampling
