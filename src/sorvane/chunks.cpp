#include "sorvane/chunks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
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

// The chunk map is pre-sized for the grid, up to this many entries; a larger
// grid (explicit counts) lets the map grow as cells are met.
constexpr std::size_t max_reserved_cells = std::size_t(1) << 22;

std::size_t to_count(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(value);
}

}  // namespace

void clamp_chunking(ChunkingParams& params) {
    params.target_points_per_chunk = std::max<std::size_t>(params.target_points_per_chunk, 1);
    params.chunk_x = std::max<std::size_t>(params.chunk_x, 1);
    params.chunk_y = std::max<std::size_t>(params.chunk_y, 1);
    params.chunk_z = std::max<std::size_t>(params.chunk_z, 1);
    params.overlap_factor = params.overlap_factor > 2.5f ? params.overlap_factor : 2.5f;
}

BoundingBox cloud_bounding_box(const cloud::PointCloud& points) {
    BoundingBox box;
    for (int d = 0; d < 3; ++d) {
        box.min[d] = 3.4028235e38f;
        box.max[d] = -3.4028235e38f;
    }
    for (const cloud::Point3& p : points.points) {
        for (int d = 0; d < 3; ++d) {
            if (box.min[d] > p[d]) box.min[d] = p[d];
            if (p[d] > box.max[d]) box.max[d] = p[d];
        }
    }
    for (int d = 0; d < 3; ++d) {
        box.min[d] = box.min[d] - 0.001f;
        box.max[d] = box.max[d] + 0.001f;
    }
    return box;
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

std::vector<Chunk> build_chunks(const cloud::PointCloud& points, const ChunkingParams& params,
                                float epsilon) {
    const std::size_t n_points = points.points.size();
    std::vector<Chunk> result;
    if (n_points == 0) return result;

    const BoundingBox box = cloud_bounding_box(points);
    std::array<float, 3> extents{};
    for (int d = 0; d < 3; ++d) extents[d] = box.max[d] - box.min[d];

    GridCounts counts{1, 1, 1};
    if (params.enabled) {
        if (params.mode == "explicit")
            counts = {params.chunk_x, params.chunk_y, params.chunk_z};
        else
            counts = auto_chunk_grid(n_points, params.target_points_per_chunk, extents);
    }
    std::array<float, 3> size{};
    for (int d = 0; d < 3; ++d) size[d] = extents[d] / static_cast<float>(counts[d]);
    const float h = epsilon * params.overlap_factor;
    const std::size_t ny = counts[1];
    const std::size_t nz = counts[2];

    // Own cell and halo box of point i, per axis.
    auto cells_of = [&](std::size_t i, std::array<std::size_t, 3>& own,
                        std::array<std::size_t, 3>& lo, std::array<std::size_t, 3>& hi) {
        const cloud::Point3& p = points.points[i];
        for (int d = 0; d < 3; ++d) {
            own[d] = clamp_cell(saturating_cell((p[d] - box.min[d]) / size[d]), counts[d]);
            const float qlo = ((p[d] - h) - box.min[d]) / size[d];
            const float qhi = ((h + p[d]) - box.min[d]) / size[d];
            lo[d] = clamp_cell(saturating_cell(std::floor(qlo)), counts[d]);
            hi[d] = clamp_cell(saturating_cell(std::floor(qhi)), counts[d]);
        }
    };
    auto cell_id = [&](std::size_t ix, std::size_t iy, std::size_t iz) {
        return (ix * ny + iy) * nz + iz;
    };

    // Two passes: the first counts the core and halo points of every cell so
    // that the second fills containers sized once.
    struct Sizes {
        std::size_t core = 0;
        std::size_t halo = 0;
    };
    std::unordered_map<std::size_t, Sizes> sizes;
    sizes.reserve(std::min(saturating_mul(saturating_mul(counts[0], ny), nz), max_reserved_cells));
    std::array<std::size_t, 3> own{}, lo{}, hi{};
    for (std::size_t i = 0; i < n_points; ++i) {
        cells_of(i, own, lo, hi);
        sizes[cell_id(own[0], own[1], own[2])].core += 1;
        for (std::size_t ix = lo[0]; ix <= hi[0]; ++ix)
            for (std::size_t iy = lo[1]; iy <= hi[1]; ++iy)
                for (std::size_t iz = lo[2]; iz <= hi[2]; ++iz) sizes[cell_id(ix, iy, iz)].halo += 1;
    }
    std::unordered_map<std::size_t, Chunk> by_cell;
    by_cell.reserve(sizes.size());
    for (const auto& [id, n] : sizes) {
        Chunk& chunk = by_cell[id];
        chunk.id = id;
        chunk.core.reserve(n.core);
        chunk.halo.reserve(n.halo);
    }
    std::unordered_map<std::size_t, Sizes>().swap(sizes);
    for (std::size_t i = 0; i < n_points; ++i) {
        cells_of(i, own, lo, hi);
        by_cell.find(cell_id(own[0], own[1], own[2]))->second.core.push_back(i);
        for (std::size_t ix = lo[0]; ix <= hi[0]; ++ix)
            for (std::size_t iy = lo[1]; iy <= hi[1]; ++iy)
                for (std::size_t iz = lo[2]; iz <= hi[2]; ++iz)
                    by_cell.find(cell_id(ix, iy, iz))->second.halo.insert(i);
    }

    result.reserve(by_cell.size());
    for (auto& entry : by_cell) result.push_back(std::move(entry.second));
    std::sort(result.begin(), result.end(),
              [](const Chunk& a, const Chunk& b) { return a.id < b.id; });
    return result;
}

}  // namespace sorvane
