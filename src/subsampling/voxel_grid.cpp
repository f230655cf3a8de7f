#include "subsampling/voxel_grid.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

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

// Reciprocal of the cell edge that serves a minimum distance r. The edge is
// slightly longer than any per-axis offset that can still pass the distance
// test (d2 <= r*r in float32, or in double where r*r overflows a float; never
// below about 2^-74, where r*r underflows), so the points that pass always lie
// in the same or adjacent cells. The value is a float widened to double: its
// product with a float coordinate is exact.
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

// Cell coordinate of one coordinate value: floor(v * inverse_edge) while that
// stays within +-2^39; beyond it (and for NaN or infinity) a coordinate taken
// from the bit pattern of v, outside the range of the floored ones. There one
// float step spans thousands of cells, so only equal values can pass the
// distance test and a cell per value keeps them apart at no cost.
std::int64_t cell_coordinate(float v, double inverse_edge) {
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

// A dense numbering's box: its lowest cell, the number of cells on each axis,
// and their product; cells = 0 when the bounds leave the range where cell
// coordinates are floored (they are monotone only there).
struct DenseFrame {
    std::array<std::int64_t, 3> lowest{};
    std::array<std::int64_t, 3> extent{};
    double cells = 0.0;
};

DenseFrame dense_frame(const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                       double inverse_edge) {
    DenseFrame frame;
    frame.cells = 1.0;
    for (int a = 0; a < 3; ++a) {
        if (!(std::fabs(lo[a] * inverse_edge) < 0x1p38) || !(std::fabs(hi[a] * inverse_edge) < 0x1p38))
            return DenseFrame{};
        frame.lowest[a] = cell_coordinate(lo[a], inverse_edge);
        frame.extent[a] = cell_coordinate(hi[a], inverse_edge) - frame.lowest[a] + 1;
        frame.cells *= static_cast<double>(frame.extent[a]);
    }
    return frame;
}

}  // namespace

std::array<std::int64_t, 3> VoxelGrid::cell_key(const float* p) const {
    return {cell_coordinate(p[0], inverse_edge_), cell_coordinate(p[1], inverse_edge_),
            cell_coordinate(p[2], inverse_edge_)};
}

std::uint32_t VoxelGrid::cell_of(const float* p) const {
    const std::array<std::int64_t, 3> c = cell_key(p);
    if (dense_)
        return static_cast<std::uint32_t>(dense_cell(c[0] - lowest_[0], c[1] - lowest_[1], c[2] - lowest_[2]));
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
        const std::int64_t zlo = std::max<std::int64_t>(o[2] - 1, 0);
        const std::int64_t zhi = std::min<std::int64_t>(o[2] + 1, extent_[2] - 1);
        for (std::int64_t x = o[0] - 1; x <= o[0] + 1; ++x) {
            if (x < 0 || x >= extent_[0]) continue;
            for (std::int64_t y = o[1] - 1; y <= o[1] + 1; ++y) {
                if (y < 0 || y >= extent_[1]) continue;
                out.add({starts_[dense_cell(x, y, zlo)], starts_[dense_cell(x, y, zhi) + 1]});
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

// Chooses the numbering: dense over the least cells when their box is small
// enough, else dense over cells up to kMostWidening times wider, else hashed
// over the least cells. Returns the number of dense cells, 0 for hashing.
std::size_t VoxelGrid::choose_frame(ConstPointsRef points, float min_distance) {
    const double least = cell_inverse_edge(min_distance);
    const auto n = static_cast<std::size_t>(points.rows());
    cloud::BoundingBox box = cloud::finite_points_box(points.data(), n);
    if (box.min[0] > box.max[0]) box.min = box.max = {0.0f, 0.0f, 0.0f};  // no finite row
    const double limit = std::min(kMostCells, kDenseCellsPerPoint * static_cast<double>(n) +
                                                  kDenseSpareCells);
    double inverse_edge = least;
    DenseFrame frame = dense_frame(box.min, box.max, inverse_edge);
    // Each axis holds about 1/widening as many cells; try a little wider
    // until the box fits.
    for (double widening = std::cbrt(frame.cells / limit); frame.cells > limit; widening *= 1.05) {
        if (widening > kMostWidening) {
            frame.cells = 0.0;
            break;
        }
        inverse_edge = static_cast<double>(static_cast<float>(least / widening));
        frame = dense_frame(box.min, box.max, inverse_edge);
    }
    if (frame.cells == 0.0) {  // hashed
        inverse_edge_ = least;
        return 0;
    }
    inverse_edge_ = inverse_edge;
    lowest_ = frame.lowest;
    extent_ = frame.extent;
    return static_cast<std::size_t>(frame.cells);
}

// The cell number of every finite row, kNone for the others, and the count
// of each cell's rows into starts_.
std::vector<std::uint32_t> VoxelGrid::number_cells(ConstPointsRef points, std::size_t dense_cells) {
    const auto n = static_cast<std::size_t>(points.rows());
    dense_ = dense_cells > 0;
    std::vector<std::uint32_t> cell_of_row(n, kNone);
    if (dense_) starts_.assign(dense_cells + 1, 0);
    else index_ = cloud::PositionIndex(n);
    VoxelKey last{0, 0, 0};
    std::uint32_t last_cell = kNone;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        if (!cloud::is_finite3(p)) continue;
        if (dense_) {
            cell_of_row[i] = cell_of(p);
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
            cell_of_row[i] = last_cell;
        }
        ++starts_[cell_of_row[i]];
    }
    if (!dense_) starts_.push_back(0);
    return cell_of_row;
}

// Counts to cell ends, then the rows placed from the last to the first, so
// that each cell's start is its lowest entry and its rows ascend. Each row's
// cell number is replaced by its entry in place, and the vector becomes
// entry_of_.
void VoxelGrid::fill_cells(ConstPointsRef points, std::vector<std::uint32_t> cell_of_row) {
    std::uint32_t total = 0;
    for (std::size_t c = 0; c + 1 < starts_.size(); ++c) {
        total += starts_[c];
        starts_[c] = total;
    }
    starts_.back() = total;
    x_.resize(total);
    y_.resize(total);
    z_.resize(total);
    for (std::size_t i = cell_of_row.size(); i-- > 0;) {
        const std::uint32_t cell = cell_of_row[i];
        if (cell == kNone) continue;
        const std::uint32_t e = --starts_[cell];
        cell_of_row[i] = e;
        const float* p = points.data() + 3 * i;
        x_[e] = p[0];
        y_[e] = p[1];
        z_[e] = p[2];
    }
    entry_of_ = std::move(cell_of_row);
}

VoxelGrid build_voxel_grid(ConstPointsRef points, float min_distance) {
    VoxelGrid grid;
    const std::size_t dense_cells = grid.choose_frame(points, min_distance);
    grid.fill_cells(points, grid.number_cells(points, dense_cells));
    return grid;
}

}  // namespace subsampling
