#include "subsampling/thinning.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace subsampling {

namespace {

// Clears the `alive` flag of the grid's entries [begin, end) that lie within
// the minimum distance of p: dx = p.x - q.x (and so on) in float, then
// d2 = (dx*dx + dy*dy) + dz*dz and the inclusive test d2 <= r2 in Real, float
// or, where r*r overflows a float, double. Written without branches so that
// the loop vectorises.
template <class Real>
void clear_within(const float* p, const VoxelGrid& grid, EntryRange range, Real r2,
                  std::uint8_t* alive) {
    const float* x = grid.x();
    const float* y = grid.y();
    const float* z = grid.z();
    for (std::uint32_t e = range.begin; e < range.end; ++e) {
        const Real dx = static_cast<Real>(p[0] - x[e]);
        const Real dy = static_cast<Real>(p[1] - y[e]);
        const Real dz = static_cast<Real>(p[2] - z[e]);
        const Real d2 = (dx * dx + dy * dy) + dz * dz;
        alive[e] &= static_cast<std::uint8_t>(!(d2 <= r2));
    }
}

// The greedy pass in input order: a row still alive is kept and clears every
// point within r of it. Rows before it that this clears are decided already,
// and no kept one among them can lie within r (it would have cleared this
// row), so the pass needs no test of order. A row with a NaN or an infinite
// coordinate lies at a NaN or infinite distance from every other point: it
// is not in the grid, and it is kept.
template <class Real>
void thin_with_grid(const VoxelGrid& grid, Real r2, std::vector<std::uint8_t>& keep) {
    std::vector<std::uint8_t> alive(grid.entry_count(), 1);
    BlockRanges block;
    for (std::size_t k = 0; k < keep.size(); ++k) {
        const std::uint32_t e = grid.entry_of(k);
        if (e != VoxelGrid::kNone && !alive[e]) continue;
        keep[k] = 1;
        if (e == VoxelGrid::kNone) continue;
        const float p[3] = {grid.x()[e], grid.y()[e], grid.z()[e]};
        grid.block_around(p, block);
        for (int b = 0; b < block.count; ++b) clear_within(p, grid, block.ranges[b], r2, alive.data());
    }
}

// Axis classes of the unbounded case: finite, +inf, -inf; -1 for NaN.
int axis_class(float v) {
    if (std::isnan(v)) return -1;
    if (std::isfinite(v)) return 0;
    return v > 0.0f ? 1 : 2;
}

// r = +inf: d2 <= r2 holds unless d2 is NaN, i.e. unless a coordinate is NaN
// or both points carry the same infinity on one axis. Whether two points pass
// thus depends only on their classes (3 per axis, 27 in all).
void thin_unbounded(ConstPointsRef rows, std::vector<std::uint8_t>& keep) {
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
    for (Eigen::Index k = 0; k < rows.rows(); ++k) {
        const int cx = axis_class(rows(k, 0));
        const int cy = axis_class(rows(k, 1));
        const int cz = axis_class(rows(k, 2));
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
    // The caller's rows are read once, here: everything after works on this
    // copy, so a row that changes meanwhile cannot make two passes disagree.
    PointsMatrix copy(static_cast<Eigen::Index>(n), 3);
    std::memcpy(copy.data(), points.data(), 3 * n * sizeof(float));
    const ConstPointsRef rows(copy.data(), copy.rows(), 3);
    if (std::isinf(r)) {
        thin_unbounded(rows, keep);
        return keep;
    }
    const VoxelGrid grid = build_voxel_grid(rows, r);
    copy = PointsMatrix();  // the grid holds its own copy of the finite rows
    const float r2 = r * r;
    if (std::isinf(r2))
        thin_with_grid(grid, static_cast<double>(r) * static_cast<double>(r), keep);
    else
        thin_with_grid(grid, r2, keep);
    return keep;
}

}  // namespace subsampling
