/*
 * Labels the connected components of a list of points. Each finite point falls into a cubic cell
 * over the padded box of the finite points. Occupied cells that touch, including diagonally, are
 * merged in a union-find. CellTable holds only occupied cells, numbered in order of first
 * insertion. label_components first uses its output vector to hold each point's cell number, then
 * overwrites it with component numbers. Both public overloads go through it; the set form then
 * groups indices by label. axis_cell_count and axis_cell clamp float-to-integer conversions so NaN
 * or huge values stay in range.
 */
#include "sorvane/components.h"

#include <array>
#include <cmath>
#include <limits>

#include "common/bounding_box.h"
#include "common/label_sort.h"
#include "common/open_addressing.h"
#include "common/union_find.h"

namespace sorvane {

namespace {

using Cell = std::array<std::int64_t, 3>;

// The occupied cells, numbered densely in order of first insertion.
class CellTable {
public:
    // The same value marks a cell that is not found and, in cell_of, a point that has no cell.
    static constexpr std::uint32_t kEmpty = cloud::PositionIndex::kNone;

    explicit CellTable(std::size_t expected) : index_(expected) { cells_.reserve(expected); }

    // Number of `c`, adding it when new.
    std::uint32_t insert(const Cell& c) {
        const auto next = static_cast<std::uint32_t>(cells_.size());
        // The index returns the number already stored when Same matches, and otherwise stores
        // `next`. The cell is appended only after this call, so Same never reads the slot being
        // added.
        const std::uint32_t at = index_.insert(hash(c), Same{cells_, c}, next);
        if (at == next) cells_.push_back(c);
        return at;
    }

    // Number of `c`, or kEmpty when it is not occupied.
    std::uint32_t find(const Cell& c) const { return index_.find(hash(c), Same{cells_, c}); }

    const std::vector<Cell>& cells() const { return cells_; }

private:
    struct Same {
        const std::vector<Cell>& cells;
        const Cell& c;
        bool operator()(std::uint32_t at) const { return cells[at] == c; }
    };
    static std::uint64_t hash(const Cell& c) { return cloud::hash_cell(c[0], c[1], c[2]); }

    cloud::PositionIndex index_;
    std::vector<Cell> cells_;
};

// A point with a NaN or infinite coordinate has no place on the grid: it
// stays out of the box and the cells, so it can neither stretch the grid nor
// bridge other points' cells, and forms a component of its own.
template <class Index>
std::size_t label_components(const cloud::PointCloud& points, const Index* indices,
                             std::size_t count, float epsilon,
                             std::vector<std::uint32_t>& component) {
    component.assign(count, 0);
    if (count == 0) return 0;
    const float edge = component_cell_edge(epsilon);
    const cloud::BoundingBox box =
        cloud::padded(cloud::finite_points_box(points.points, indices, count), 0.001f);
    std::array<std::uint64_t, 3> n{};
    for (int a = 0; a < 3; ++a) n[a] = axis_cell_count(box.max[a] - box.min[a], edge);

    CellTable table(count);
    // Reusing `component` is sound because the final loop reads cell_of[k] before it writes
    // component[k] at the same position.
    std::vector<std::uint32_t>& cell_of = component;  // reused: cell number per position
    for (std::size_t k = 0; k < count; ++k) {
        const cloud::Point3& p = points.points[indices[k]];
        if (!cloud::is_finite3(p.data())) {
            cell_of[k] = CellTable::kEmpty;
            continue;
        }
        Cell c;
        for (int a = 0; a < 3; ++a) c[a] = axis_cell(p[a] - box.min[a], edge, n[a]);
        cell_of[k] = table.insert(c);
    }

    const std::vector<Cell>& cells = table.cells();
    const std::size_t m = cells.size();
    cloud::UnionFind<std::uint32_t> sets(m);

    // Half of the 26-neighbourhood suffices: each touching pair is met once.
    for (std::size_t i = 0; i < m; ++i) {
        const Cell& c = cells[i];
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    // Keeps only the 13 offsets that come after (0,0,0) in dx, dy, dz order. The
                    // other 13 are covered when the neighbouring cell runs its own loop.
                    if (dx < 0 || (dx == 0 && (dy < 0 || (dy == 0 && dz <= 0)))) continue;
                    const int d[3] = {dx, dy, dz};
                    Cell nb = c;
                    bool inside = true;
                    for (int a = 0; a < 3 && inside; ++a) {
                        if (d[a] > 0) {
                            // The int64 check stops c[a] + 1 from overflowing when a coordinate
                            // has saturated. Comparing in uint64 keeps the neighbour below n[a].
                            inside = c[a] < std::numeric_limits<std::int64_t>::max() &&
                                     static_cast<std::uint64_t>(c[a]) + 1 < n[a];
                            nb[a] = c[a] + (inside ? 1 : 0);
                        } else if (d[a] < 0) {
                            inside = c[a] > 0;
                            nb[a] = c[a] - (inside ? 1 : 0);
                        }
                    }
                    if (!inside) continue;
                    const std::uint32_t j = table.find(nb);
                    if (j != CellTable::kEmpty) sets.unite(static_cast<std::uint32_t>(i), j);
                }
    }

    // Number the groups in order of their first cell.
    std::vector<std::uint32_t> number(m, CellTable::kEmpty);
    std::uint32_t groups = 0;
    for (std::size_t i = 0; i < m; ++i) {
        // `number` is indexed by the set root, so every cell in a group shares the number of the
        // group's lowest-numbered cell.
        const std::uint32_t r = sets.find(static_cast<std::uint32_t>(i));
        if (number[r] == CellTable::kEmpty) number[r] = groups++;
    }
    for (std::size_t k = 0; k < count; ++k)
        component[k] = cell_of[k] == CellTable::kEmpty ? groups++
                                                       : number[sets.find(cell_of[k])];
    return groups;
}

}  // namespace

float component_cell_edge(float epsilon) {
    return static_cast<float>(static_cast<double>(epsilon) * 1.1547);
}

std::uint64_t axis_cell_count(float extent, float edge) {
    const float q = std::ceil(extent / edge);
    // The negated test also catches NaN, because every comparison with NaN is false.
    if (!(q >= 1.0f)) return 1;  // NaN, negative or zero
    // The literal is 2^64. Values at or above it cannot be converted to uint64, so the result
    // saturates instead.
    if (q >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(q);
}

std::int64_t axis_cell(float offset, float edge, std::uint64_t count) {
    const float q = offset / edge;
    std::int64_t cell;
    // Converting NaN or an out-of-range float to int64 is undefined behaviour, so those cases are
    // handled before the cast.
    if (!(q > -9223372036854775808.0f)) {
        cell = 0;  // NaN or below the range
    } else if (q >= 9223372036854775808.0f) {
        cell = std::numeric_limits<std::int64_t>::max();
    } else {
        cell = static_cast<std::int64_t>(q);
    }
    const std::uint64_t top = count - 1;
    // The cell is clamped to count - 1 only when that fits in int64. For example, offset 5.3, edge
    // 1 and count 4 give cell 5, which is clamped to 3.
    if (top < static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
        cell > static_cast<std::int64_t>(top))
        cell = static_cast<std::int64_t>(top);
    return cell < 0 ? 0 : cell;
}

std::vector<std::unordered_set<std::size_t>> connected_components(
    const cloud::PointCloud& points, std::unordered_set<std::size_t> indices, float epsilon) {
    std::vector<std::size_t> list(indices.begin(), indices.end());
    // The indices were copied into `list`, so clearing the set frees its elements before the
    // result sets are built.
    indices.clear();
    std::vector<std::uint32_t> component;
    const std::size_t groups = label_components(points, list.data(), list.size(), epsilon, component);
    // `parts` gives, for each label g, the range of point indices labelled g, and result[g] is
    // filled from that range.
    const auto parts = cloud::sort_by_label<std::size_t>(
        list.size(), groups, [&component](std::size_t k) { return component[k]; },
        [&list](std::size_t k) { return list[k]; });
    std::vector<std::unordered_set<std::size_t>> result(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        result[g].reserve(parts.size(g));
        result[g].insert(parts.begin(g), parts.end(g));
    }
    return result;
}

std::size_t connected_components(const cloud::PointCloud& points, const std::uint32_t* indices,
                                 std::size_t count, float epsilon,
                                 std::vector<std::uint32_t>& component) {
    return label_components(points, indices, count, epsilon, component);
}

}  // namespace sorvane
