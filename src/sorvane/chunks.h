#pragma once
// Spatial chunks of a cloud: a regular grid over its padded bounding box;
// each chunk's core is the points of one cell, its halo every point whose
// box of half-width epsilon * overlap_factor reaches that cell.

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/point_cloud.h"
#include "sorvane/components.h"

namespace sorvane {

struct ChunkingParams {
    bool enabled = true;
    std::string mode = "auto";  // only "explicit" selects the explicit grid
    std::size_t target_points_per_chunk = 250000;
    std::size_t chunk_x = 1;
    std::size_t chunk_y = 1;
    std::size_t chunk_z = 1;
    float overlap_factor = 3.0f;
};

// Applies the lower bounds of the chunking settings after they are read.
void clamp_chunking(ChunkingParams& params);

struct Chunk {
    std::size_t id = 0;                  // cell id (ix * ny + iy) * nz + iz
    std::vector<std::size_t> core;       // ascending
    std::unordered_set<std::size_t> halo;  // holds every core point
};

using GridCounts = std::array<std::size_t, 3>;

// The bounding box of all points (NaN never moves a bound), padded by 0.001.
BoundingBox cloud_bounding_box(const cloud::PointCloud& points);

// Cell counts for about `target_points_per_chunk` points per cell, splitting
// the axis with the largest cell size (ties prefer x, then y).
GridCounts auto_chunk_grid(std::size_t n, std::size_t target_points_per_chunk,
                           const std::array<float, 3>& extents);

// The chunks of every cell that holds a core or a halo point, ascending by
// id. An empty cloud gives an empty list.
std::vector<Chunk> build_chunks(const cloud::PointCloud& points, const ChunkingParams& params,
                                float epsilon);

}  // namespace sorvane
