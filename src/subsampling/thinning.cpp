#include "subsampling/thinning.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace subsampling {

namespace {

// Distance tests on the caller's coordinates.
struct FloatTest {
    float r2;
    bool operator()(const float* p, const float* q) const {
        const float dx = p[0] - q[0];
        const float dy = p[1] - q[1];
        const float dz = p[2] - q[2];
        return (dx * dx + dy * dy) + dz * dz <= r2;
    }
};

// For a finite r whose square overflows a float.
struct DoubleTest {
    double r2;
    bool operator()(const float* p, const float* q) const {
        const double dx = static_cast<double>(p[0] - q[0]);
        const double dy = static_cast<double>(p[1] - q[1]);
        const double dz = static_cast<double>(p[2] - q[2]);
        return (dx * dx + dy * dy) + dz * dz <= r2;
    }
};

enum : std::uint8_t { kUndecided = 0, kKept = 1, kDropped = 2 };

// Decides the grid's points in storage order, i.e. brick by brick. A point is
// kept exactly when none of its earlier-indexed points within r is kept, the
// rule that the pass in input order follows. A point whose earlier neighbours
// are not all decided yet waits on a stack while they are decided first (they
// have smaller indices, so this ends), which yields the same result in an
// order that stays local in memory.
template <class Within>
class GreedyDecider {
public:
    GreedyDecider(const VoxelGrid& grid, Within within)
        : grid_(grid), within_(within), state_(grid.entry_count(), kUndecided) {}

    void run() {
        NeighbourRanges ranges;
        for (brick_ = 0; brick_ < grid_.brick_count(); ++brick_) {
            grid_.fill_halo(brick_, halo_);
            const IndexRange cells = grid_.brick_cells(brick_);
            for (std::uint32_t cell = cells.begin; cell < cells.end; ++cell) {
                const int count = halo_neighbour_ranges(halo_, grid_.cell_code(cell), ranges);
                const IndexRange own = grid_.cell_entries(cell);
                for (std::uint32_t e = own.begin; e < own.end; ++e)
                    if (state_[e] == kUndecided) decide(e, ranges, count);
            }
        }
    }

    void write(std::vector<std::uint8_t>& keep) const {
        for (std::uint32_t e = 0; e < grid_.entry_count(); ++e)
            if (state_[e] == kKept) keep[grid_.index(e)] = 1;
    }

private:
    struct Waiting {
        std::uint32_t entry;
        std::size_t first_dependency;  // its undecided neighbours: dependencies_[first, end)
        std::size_t next;
    };

    int ranges_of(std::uint32_t e, NeighbourRanges& out) const {
        const CellOffset u = grid_.frame().offset(grid_.point(e));
        const VoxelKey& brick = grid_.brick_key(brick_);
        if (static_cast<std::int64_t>(u[0] >> 2) == brick.x &&
            static_cast<std::int64_t>(u[1] >> 2) == brick.y &&
            static_cast<std::int64_t>(u[2] >> 2) == brick.z)
            return halo_neighbour_ranges(halo_, brick_cell_code(u), out);
        return grid_.neighbour_ranges(u, out);
    }

    // Decides e if its earlier neighbours allow it; otherwise records the
    // undecided ones, in ascending index order, and puts e on the stack. A
    // point kept here drops at once the later points that its scan found
    // within r, which spares them a scan of their own.
    bool try_decide(std::uint32_t e, const NeighbourRanges& ranges, int count) {
        const std::uint32_t index = grid_.index(e);
        const float* p = grid_.point(e);
        const std::size_t first = dependencies_.size();
        later_.clear();
        for (int r = 0; r < count; ++r) {
            for (std::uint32_t f = ranges[r].begin; f < ranges[r].end; ++f) {
                if (state_[f] == kDropped || f == e || !within_(p, grid_.point(f))) continue;
                if (grid_.index(f) > index) {
                    later_.push_back(f);
                    continue;
                }
                if (state_[f] == kKept) {
                    dependencies_.resize(first);
                    state_[e] = kDropped;
                    return true;
                }
                dependencies_.push_back(f);
            }
        }
        if (dependencies_.size() == first) {
            state_[e] = kKept;
            for (const std::uint32_t f : later_) state_[f] = kDropped;
            return true;
        }
        std::sort(dependencies_.begin() + static_cast<std::ptrdiff_t>(first), dependencies_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return grid_.index(a) < grid_.index(b); });
        waiting_.push_back({e, first, first});
        return false;
    }

    void decide(std::uint32_t e, const NeighbourRanges& ranges, int count) {
        if (try_decide(e, ranges, count)) return;
        NeighbourRanges own;
        while (!waiting_.empty()) {
            Waiting& top = waiting_.back();
            std::uint8_t verdict = kKept;
            bool descended = false;
            for (; top.next < dependencies_.size(); ++top.next) {
                const std::uint32_t f = dependencies_[top.next];
                if (state_[f] == kUndecided && !try_decide(f, own, ranges_of(f, own))) {
                    descended = true;  // `top` may dangle now
                    break;
                }
                if (state_[f] == kKept) {
                    verdict = kDropped;
                    break;
                }
            }
            if (descended) continue;
            state_[top.entry] = verdict;
            dependencies_.resize(top.first_dependency);
            waiting_.pop_back();
        }
    }

    const VoxelGrid& grid_;
    Within within_;
    std::vector<std::uint8_t> state_;  // per entry
    std::vector<Waiting> waiting_;
    std::vector<std::uint32_t> dependencies_;
    std::vector<std::uint32_t> later_;
    std::uint32_t brick_ = 0;  // the brick being swept, whose halo is at hand
    BrickHalo halo_;
};

template <class Within>
void thin_with_grid(ConstPointsRef points, float r, Within within, std::vector<std::uint8_t>& keep) {
    const VoxelGrid grid = build_voxel_grid(points, r);
    GreedyDecider<Within> decider(grid, within);
    decider.run();
    decider.write(keep);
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
void thin_unbounded(ConstPointsRef points, std::vector<std::uint8_t>& keep) {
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
    for (Eigen::Index k = 0; k < points.rows(); ++k) {
        const int cx = axis_class(points(k, 0));
        const int cy = axis_class(points(k, 1));
        const int cz = axis_class(points(k, 2));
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
    if (std::isinf(r)) {
        thin_unbounded(points, keep);
        return keep;
    }
    // A point with a NaN or an infinite coordinate lies at a NaN or infinite
    // distance from every other point: it is kept, and it is not in the grid.
    for (std::size_t i = 0; i < n; ++i)
        if (!cloud::is_finite3(points.data() + 3 * i)) keep[i] = 1;
    const float r2 = r * r;
    if (std::isinf(r2))
        thin_with_grid(points, r, DoubleTest{static_cast<double>(r) * static_cast<double>(r)}, keep);
    else
        thin_with_grid(points, r, FloatTest{r2}, keep);
    return keep;
}

}  // namespace subsampling
