#include "sorvane/chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvane {

namespace {

// Cell coordinate of a quotient, truncated toward zero. NaN and values below
// the 32-bit range give the lowest value, values above it the highest, so
// that the clamp to the grid that follows keeps them at the matching end.
std::int32_t saturating_cell(float q) {
    if (!(q >= -2147483648.0f)) return std::numeric_limits<std::int32_t>::min();
    if (q >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(q);
}

// Clamp to [0, n - 1].
std::size_t clamp_cell(std::int32_t q, std::size_t n) {
    if (q < 0) return 0;
    const auto u = static_cast<std::size_t>(q);
    return u > n - 1 ? n - 1 : u;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return std::numeric_limits<std::size_t>::max();
    return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                          : a + b;
}

// A plan may hold this many chunks, or 8 per point when that is more.
constexpr std::size_t min_chunk_limit = std::size_t(1) << 20;
constexpr std::size_t chunks_per_point = 8;

std::size_t to_count(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

std::size_t cell_id(const GridCounts& n, std::size_t ix, std::size_t iy, std::size_t iz) {
    return (ix * n[1] + iy) * n[2] + iz;
}

// A point's own cell and the cell range of its halo box, per axis.
struct PointCells {
    GridCounts own;
    GridCounts lo;
    GridCounts hi;
};

// On axis d, the cell of a quotient q = (x - min) / size: truncated for a
// point's own cell, floored for the bounds of its halo box.
std::size_t own_cell(const ChunkPlan& plan, int d, float x) {
    return clamp_cell(saturating_cell((x - plan.box.min[d]) / plan.cell_size[d]), plan.counts[d]);
}
std::size_t box_low(const ChunkPlan& plan, int d, float x) {
    const float q = ((x - plan.halo_width) - plan.box.min[d]) / plan.cell_size[d];
    return clamp_cell(saturating_cell(std::floor(q)), plan.counts[d]);
}
std::size_t box_high(const ChunkPlan& plan, int d, float x) {
    const float q = ((plan.halo_width + x) - plan.box.min[d]) / plan.cell_size[d];
    return clamp_cell(saturating_cell(std::floor(q)), plan.counts[d]);
}

PointCells cells_of(const ChunkPlan& plan, const cloud::Point3& p) {
    PointCells c;
    for (int d = 0; d < 3; ++d) {
        c.own[d] = own_cell(plan, d, p[d]);
        c.lo[d] = box_low(plan, d, p[d]);
        c.hi[d] = box_high(plan, d, p[d]);
    }
    return c;
}

// Whether the point's halo box reaches `cell`; an axis that misses ends the
// test.
bool box_reaches(const ChunkPlan& plan, const cloud::Point3& p, const GridCounts& cell) {
    for (int d = 0; d < 3; ++d)
        if (box_low(plan, d, p[d]) > cell[d] || box_high(plan, d, p[d]) < cell[d]) return false;
    return true;
}

std::size_t own_id(const ChunkPlan& plan, const PointCells& c) {
    return cell_id(plan.counts, c.own[0], c.own[1], c.own[2]);
}

std::size_t box_cell_count(const PointCells& c) {
    std::size_t count = 1;
    for (int d = 0; d < 3; ++d) count = saturating_mul(count, c.hi[d] - c.lo[d] + 1);
    return count;
}

[[noreturn]] void refuse_grid(const GridCounts& n, const std::string& why) {
    throw std::invalid_argument("chunking: the explicit grid of " + std::to_string(n[0]) + " x " +
                                std::to_string(n[1]) + " x " + std::to_string(n[2]) + " cells " +
                                why + "; use smaller chunk_x, chunk_y and chunk_z");
}

// Adds a halo box to a 3-D difference array over the grid.
void add_box(std::vector<std::int64_t>& cover, const GridCounts& n, const PointCells& c) {
    for (int corner = 0; corner < 8; ++corner) {
        GridCounts at{};
        bool inside = true;
        int sign = 1;
        for (int d = 0; d < 3; ++d) {
            const bool upper = (corner >> d) & 1;
            at[d] = upper ? c.hi[d] + 1 : c.lo[d];
            if (upper) sign = -sign;
            inside = inside && at[d] < n[d];
        }
        if (inside) cover[cell_id(n, at[0], at[1], at[2])] += sign;
    }
}

// Ascending ids of the cells that hold an own cell (`own`, per point) or lie
// in a halo box, from the difference array of every halo box.
std::vector<std::size_t> covered_ids(std::vector<std::int64_t>& cover, const GridCounts& n,
                                     const std::vector<std::size_t>& own) {
    const std::size_t plane = n[1] * n[2];
    for (std::size_t row = 0; row < n[0] * n[1]; ++row)
        for (std::size_t z = 1; z < n[2]; ++z) cover[row * n[2] + z] += cover[row * n[2] + z - 1];
    for (std::size_t x = 0; x < n[0]; ++x)
        for (std::size_t y = 1; y < n[1]; ++y)
            for (std::size_t z = 0; z < n[2]; ++z)
                cover[x * plane + y * n[2] + z] += cover[x * plane + (y - 1) * n[2] + z];
    for (std::size_t x = 1; x < n[0]; ++x)
        for (std::size_t k = 0; k < plane; ++k) cover[x * plane + k] += cover[(x - 1) * plane + k];
    for (const std::size_t id : own)
        if (cover[id] <= 0) cover[id] = 1;
    std::vector<std::size_t> ids;
    for (std::size_t id = 0; id < cover.size(); ++id)
        if (cover[id] > 0) ids.push_back(id);
    return ids;
}

// The same from a list of every own cell and every halo box cell.
std::vector<std::size_t> covered_cells_of_boxes(const cloud::PointCloud& points,
                                                const ChunkPlan& plan, std::size_t box_cells) {
    const GridCounts& n = plan.counts;
    std::vector<std::size_t> ids;
    ids.reserve(saturating_add(box_cells, points.points.size()));
    for (const cloud::Point3& p : points.points) {
        const PointCells c = cells_of(plan, p);
        ids.push_back(own_id(plan, c));
        for (std::size_t ix = c.lo[0]; ix <= c.hi[0]; ++ix)
            for (std::size_t iy = c.lo[1]; iy <= c.hi[1]; ++iy)
                for (std::size_t iz = c.lo[2]; iz <= c.hi[2]; ++iz)
                    ids.push_back(cell_id(n, ix, iy, iz));
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

// What the first pass over the points finds.
struct PointPass {
    std::size_t box_cells = 0;  // halo box cells summed over the points, saturated
    GridCounts reach_down{};
    GridCounts reach_up{};
    std::vector<std::int64_t> cover;  // the halo boxes' difference array, when counted
};

// Own cell ids into `own` and the pass totals, from one cells_of per point.
PointPass first_pass(const cloud::PointCloud& points, const ChunkPlan& plan, bool count_cover,
                     std::vector<std::size_t>& own) {
    PointPass pass;
    if (count_cover) pass.cover.assign(plan.counts[0] * plan.counts[1] * plan.counts[2], 0);
    for (std::size_t i = 0; i < points.points.size(); ++i) {
        const PointCells c = cells_of(plan, points.points[i]);
        own[i] = own_id(plan, c);
        pass.box_cells = saturating_add(pass.box_cells, box_cell_count(c));
        for (int d = 0; d < 3; ++d) {
            if (c.own[d] > c.lo[d])
                pass.reach_down[d] = std::max(pass.reach_down[d], c.own[d] - c.lo[d]);
            if (c.hi[d] > c.own[d])
                pass.reach_up[d] = std::max(pass.reach_up[d], c.hi[d] - c.own[d]);
        }
        if (count_cover) add_box(pass.cover, plan.counts, c);
    }
    return pass;
}

// Cores in ascending index order, each sized once; `own` becomes each
// point's chunk position.
void fill_cores(ChunkPlan& plan, const std::vector<std::size_t>& ids,
                std::vector<std::size_t>& own) {
    std::vector<std::size_t> core_size(ids.size(), 0);
    for (std::size_t& k : own) {
        k = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), k) - ids.begin());
        core_size[k] += 1;
    }
    for (std::size_t k = 0; k < ids.size(); ++k) {
        plan.chunks[k].core.reserve(core_size[k]);
        if (core_size[k] > 0) plan.with_core.push_back(k);
    }
    for (std::size_t i = 0; i < own.size(); ++i) plan.chunks[own[i]].core.push_back(i);
}

}  // namespace

void clamp_chunking(ChunkingParams& params) {
    params.target_points_per_chunk = std::max<std::size_t>(params.target_points_per_chunk, 1);
    params.chunk_x = std::max<std::size_t>(params.chunk_x, 1);
    params.chunk_y = std::max<std::size_t>(params.chunk_y, 1);
    params.chunk_z = std::max<std::size_t>(params.chunk_z, 1);
    params.overlap_factor = params.overlap_factor > 2.5f ? params.overlap_factor : 2.5f;
}

cloud::BoundingBox cloud_bounding_box(const cloud::PointCloud& points) {
    return cloud::padded(cloud::finite_points_box(points.points), 0.001f);
}

GridCounts auto_chunk_grid(std::size_t n, std::size_t target_points_per_chunk,
                           const std::array<float, 3>& extents) {
    const std::size_t needed =
        to_count(std::ceil(static_cast<double>(n) / static_cast<double>(target_points_per_chunk)));
    GridCounts counts{1, 1, 1};
    if (needed <= 1) return counts;
    std::array<float, 3> e{};
    for (int d = 0; d < 3; ++d) e[d] = extents[d] > 0.001f ? extents[d] : 0.001f;
    for (;;) {
        const float sx = e[0] / static_cast<float>(counts[0]);
        const float sy = e[1] / static_cast<float>(counts[1]);
        const float sz = e[2] / static_cast<float>(counts[2]);
        int axis = sy > sx ? 1 : 0;
        if (sz > std::max(sx, sy)) axis = 2;
        counts[axis] += 1;
        if (saturating_mul(saturating_mul(counts[0], counts[1]), counts[2]) >= needed) break;
    }
    return counts;
}

ChunkPlan plan_chunks(const cloud::PointCloud& points, const ChunkingParams& params,
                      float epsilon) {
    const std::size_t n_points = points.points.size();
    ChunkPlan plan;
    if (n_points == 0) return plan;

    plan.box = cloud_bounding_box(points);
    std::array<float, 3> extents{};
    for (int d = 0; d < 3; ++d) extents[d] = plan.box.max[d] - plan.box.min[d];
    if (params.enabled) {
        if (params.mode == "explicit")
            plan.counts = {params.chunk_x, params.chunk_y, params.chunk_z};
        else
            plan.counts = auto_chunk_grid(n_points, params.target_points_per_chunk, extents);
    }
    for (int d = 0; d < 3; ++d)
        plan.cell_size[d] = extents[d] / static_cast<float>(plan.counts[d]);
    plan.halo_width = epsilon * params.overlap_factor;

    // Both the grid's cell count and the halo box cells summed over the
    // points bound the number of chunks; the grid is refused before anything
    // is allocated for it when both are beyond the limit.
    const std::size_t cells =
        saturating_mul(saturating_mul(plan.counts[0], plan.counts[1]), plan.counts[2]);
    if (cells == std::numeric_limits<std::size_t>::max())
        refuse_grid(plan.counts, "has more cells than 64-bit cell ids can number");
    // A grid of no more cells than points has no more than the halo boxes
    // either, and is never refused: its coverage is counted in the first pass.
    const bool count_cover = cells <= n_points;
    std::vector<std::size_t> own(n_points);
    PointPass pass = first_pass(points, plan, count_cover, own);
    plan.reach_down = pass.reach_down;
    plan.reach_up = pass.reach_up;
    const std::size_t limit = std::max(saturating_mul(chunks_per_point, n_points), min_chunk_limit);
    const std::size_t bound = std::min(cells, pass.box_cells);
    if (bound > limit)
        refuse_grid(plan.counts, "would make up to " + std::to_string(bound) + " chunks for " +
                                     std::to_string(n_points) + " points, more than the " +
                                     std::to_string(limit) + " allowed");

    std::vector<std::size_t> ids;
    if (cells <= pass.box_cells) {
        std::vector<std::int64_t> cover = std::move(pass.cover);
        if (!count_cover) {
            cover.assign(cells, 0);
            for (const cloud::Point3& p : points.points)
                add_box(cover, plan.counts, cells_of(plan, p));
        }
        ids = covered_ids(cover, plan.counts, own);
    } else {
        ids = covered_cells_of_boxes(points, plan, pass.box_cells);
    }
    plan.chunks.resize(ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) plan.chunks[k].id = ids[k];
    fill_cores(plan, ids, own);
    return plan;
}

std::unordered_set<std::size_t> chunk_halo(const cloud::PointCloud& points, const ChunkPlan& plan,
                                           std::size_t i) {
    const GridCounts& n = plan.counts;
    const std::size_t id = plan.chunks[i].id;
    const GridCounts cell{id / (n[1] * n[2]), (id / n[2]) % n[1], id % n[2]};
    // Own cells whose points' halo boxes can reach this cell.
    GridCounts from{}, to{};
    for (int d = 0; d < 3; ++d) {
        from[d] = cell[d] > plan.reach_up[d] ? cell[d] - plan.reach_up[d] : 0;
        to[d] = std::min(saturating_add(cell[d], plan.reach_down[d]), n[d] - 1);
    }
    std::vector<std::size_t> found;
    const auto by_id = [&plan](std::size_t position, std::size_t value) {
        return plan.chunks[position].id < value;
    };
    for (std::size_t ix = from[0]; ix <= to[0]; ++ix) {
        for (std::size_t iy = from[1]; iy <= to[1]; ++iy) {
            const std::size_t last = cell_id(n, ix, iy, to[2]);
            auto it = std::lower_bound(plan.with_core.begin(), plan.with_core.end(),
                                       cell_id(n, ix, iy, from[2]), by_id);
            for (; it != plan.with_core.end() && plan.chunks[*it].id <= last; ++it) {
                for (std::size_t p : plan.chunks[*it].core)
                    if (box_reaches(plan, points.points[p], cell)) found.push_back(p);
            }
        }
    }
    std::sort(found.begin(), found.end());
    std::unordered_set<std::size_t> halo;
    halo.reserve(found.size());
    halo.insert(found.begin(), found.end());
    return halo;
}

std::vector<Chunk> build_chunks(const cloud::PointCloud& points, const ChunkingParams& params,
                                float epsilon) {
    ChunkPlan plan = plan_chunks(points, params, epsilon);
    for (std::size_t i = 0; i < plan.chunks.size(); ++i)
        plan.chunks[i].halo = chunk_halo(points, plan, i);
    return std::move(plan.chunks);
}

}  // namespace sorvane
