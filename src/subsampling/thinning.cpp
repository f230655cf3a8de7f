#include "subsampling/thinning.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace subsampling {

namespace {

// Per-axis minimum over the finite values; 0 for an axis without any.
Eigen::RowVector3f grid_origin(ConstPointsRef points) {
    std::array<float, 3> lowest{};
    std::array<bool, 3> found{};
    const float* data = points.data();
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = data[3 * i + a];
            if (std::isfinite(v) && (!found[a] || v < lowest[a])) {
                lowest[a] = v;
                found[a] = true;
            }
        }
    }
    return {lowest[0], lowest[1], lowest[2]};
}

float squared_distance(const float* p, const float* q) {
    const float dx = q[0] - p[0];
    const float dy = q[1] - p[1];
    const float dz = q[2] - p[2];
    return (dx * dx + dy * dy) + dz * dz;
}

// The occupied cells of the block around p, x outermost and z innermost;
// returns their number. The block's slots are hashed and prefetched first so
// that the cache misses of the probes overlap.
int occupied_block_cells(const VoxelGrid& grid, const float* p, double inverse_edge,
                         std::array<std::uint32_t, 27>& cells) {
    const CellRange rx = neighbour_cells(p[0], inverse_edge);
    const CellRange ry = neighbour_cells(p[1], inverse_edge);
    const CellRange rz = neighbour_cells(p[2], inverse_edge);
    std::array<VoxelKey, 27> keys;
    std::array<std::uint64_t, 27> hashes;
    int count = 0;
    for (std::int64_t cx = rx.lo; cx <= rx.hi; ++cx) {
        for (std::int64_t cy = ry.lo; cy <= ry.hi; ++cy) {
            for (std::int64_t cz = rz.lo; cz <= rz.hi; ++cz) {
                keys[count] = VoxelKey{cx, cy, cz};
                hashes[count] = VoxelKeyHash{}(keys[count]);
                grid.prefetch(hashes[count]);
                ++count;
            }
        }
    }
    for (int c = 0; c < count; ++c) grid.prefetch_cell(hashes[c]);
    int found = 0;
    for (int c = 0; c < count; ++c) {
        const std::uint32_t cell = grid.find(keys[c], hashes[c]);
        if (cell == VoxelGrid::kNoCell) continue;
        grid.prefetch_entries(grid.first(cell));
        cells[found++] = cell;
    }
    return found;
}

// Clears `alive` of every later point that lies within r of point k.
void suppress_neighbours(const VoxelGrid& grid, const PointsMatrix& shifted, std::uint32_t k,
                         double inverse_edge, float r2, std::vector<std::uint8_t>& alive) {
    const float* p = shifted.data() + 3 * static_cast<std::size_t>(k);
    std::array<std::uint32_t, 27> cells;
    const int found = occupied_block_cells(grid, p, inverse_edge, cells);
    for (int c = 0; c < found; ++c) {
        const std::uint32_t last = grid.first(cells[c] + 1);
        for (std::uint32_t e = grid.first(cells[c]); e < last; ++e) {
            const std::uint32_t j = grid.index(e);
            // Earlier points are settled already.
            if (j <= k || !alive[j]) continue;
            if (squared_distance(p, grid.point(e)) <= r2) alive[j] = 0;
        }
    }
}

// r*r finite: a point with a NaN or an infinite shifted coordinate has a NaN
// or infinite distance to every other point, so it is kept, needs no search
// and is not in the grid.
void thin_with_grid(const PointsMatrix& shifted, float r, float r2,
                    std::vector<std::uint8_t>& keep) {
    const auto n = static_cast<std::size_t>(shifted.rows());
    const VoxelGrid grid = build_voxel_grid(ConstPointsRef(shifted.data(), shifted.rows(), 3), r);
    std::vector<std::uint8_t> alive(n, 1);
    const double inverse_edge = cell_inverse_edge(r);
    for (std::size_t k = 0; k < n; ++k) {
        if (!alive[k]) continue;
        keep[k] = 1;
        if (!row_is_finite(shifted.data() + 3 * k)) continue;
        suppress_neighbours(grid, shifted, static_cast<std::uint32_t>(k), inverse_edge, r2, alive);
    }
}

// Axis classes of the unbounded case: finite, +inf, -inf; -1 for NaN.
int axis_class(float v) {
    if (std::isnan(v)) return -1;
    if (std::isfinite(v)) return 0;
    return v > 0.0f ? 1 : 2;
}

// r*r infinite: d2 <= r2 holds unless d2 is NaN, i.e. unless a coordinate is
// NaN or both points carry the same infinity on one axis. Whether two points
// pass thus depends only on their classes (3 per axis, 27 in all).
void thin_unbounded(const PointsMatrix& shifted, std::vector<std::uint8_t>& keep) {
    std::array<std::uint32_t, 27> passes_with{};
    for (int a = 0; a < 27; ++a) {
        for (int b = 0; b < 27; ++b) {
            bool pass = true;
            for (int axis = 0, ca = a, cb = b; axis < 3; ++axis, ca /= 3, cb /= 3)
                if (ca % 3 == cb % 3 && ca % 3 != 0) pass = false;
            if (pass) passes_with[a] |= std::uint32_t{1} << b;
        }
    }
    std::uint32_t kept_classes = 0;
    for (Eigen::Index k = 0; k < shifted.rows(); ++k) {
        const int cx = axis_class(shifted(k, 0));
        const int cy = axis_class(shifted(k, 1));
        const int cz = axis_class(shifted(k, 2));
        if (cx < 0 || cy < 0 || cz < 0) {
            keep[k] = 1;
            continue;
        }
        const int c = cx + 3 * cy + 9 * cz;
        if ((kept_classes & passes_with[c]) != 0) continue;
        keep[k] = 1;
        kept_classes |= std::uint32_t{1} << c;
    }
}

}  // namespace

std::vector<std::uint8_t> compute_subsample_mask(ConstPointsRef points, float min_distance) {
    const float r = min_distance;
    if (!(r > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    const auto n = static_cast<std::size_t>(points.rows());
    if (n > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("coords has more rows than 32-bit indices can address");
    std::vector<std::uint8_t> keep(n, 0);
    if (n == 0) return keep;
    const PointsMatrix shifted = points.rowwise() - grid_origin(points);
    const float r2 = r * r;
    if (std::isinf(r2))
        thin_unbounded(shifted, keep);
    else
        thin_with_grid(shifted, r, r2, keep);
    return keep;
}

}  // namespace subsampling
