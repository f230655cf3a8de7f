#pragma once
// Spatial chunks of a cloud: a regular grid over its padded bounding box;
// each chunk's core is the points of one cell, its halo every point whose
// box of half-width epsilon * overlap_factor reaches that cell.

#include <array>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bounding_box.h"
#include "common/point_cloud.h"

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

// The bounding box of the points whose three coordinates are finite, padded
// by 0.001.
cloud::BoundingBox cloud_bounding_box(const cloud::PointCloud& points);

// Cell counts for about `target_points_per_chunk` points per cell, splitting
// the axis with the largest cell size (ties prefer x, then y).
GridCounts auto_chunk_grid(std::size_t n, std::size_t target_points_per_chunk,
                           const std::array<float, 3>& extents);

// The chunks of a cloud with their cores; each halo is built on demand by
// chunk_halo, so that only the halos in use need to be held at once.
struct ChunkPlan {
    cloud::BoundingBox box{};
    GridCounts counts{1, 1, 1};
    std::array<float, 3> cell_size{};
    float halo_width = 0.0f;  // epsilon * overlap_factor
    // Per axis, the most cells that a halo box reaches below and above its
    // point's own cell.
    GridCounts reach_down{};
    GridCounts reach_up{};
    std::vector<Chunk> chunks;           // ascending id, halos empty
    std::vector<std::size_t> with_core;  // positions in `chunks` of those with a core
};

// The chunks of every cell that holds a core or a halo point, ascending by
// id; an empty cloud gives none. A point with a non-finite coordinate stays
// out of the box and goes to the cell its coordinates clamp to. Throws
// std::invalid_argument, before allocating, for an explicit grid of 2^64 - 1
// cells or more, or one whose cell count and whose halo boxes' cells (summed
// over the points) both exceed the larger of 8 per point and 2^20.
ChunkPlan plan_chunks(const cloud::PointCloud& points, const ChunkingParams& params, float epsilon);

// The halo of plan.chunks[i]: every point whose halo box reaches its cell,
// inserted in ascending index order.
std::unordered_set<std::size_t> chunk_halo(const cloud::PointCloud& points, const ChunkPlan& plan,
                                           std::size_t i);

// plan_chunks with every halo built.
std::vector<Chunk> build_chunks(const cloud::PointCloud& points, const ChunkingParams& params,
                                float epsilon);

}  // namespace sorvane
