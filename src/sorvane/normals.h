#pragma once
// Per-point normals from the neighbourhood within the epsilon search bound.
// Each normal depends only on the cloud, so the whole-cloud and chunk
// estimators issue their searches in the tree's leaf order, where
// consecutive searches touch the same tree nodes and points.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/neighbours.h"

namespace sorvane {

// The normals of a chunk's halo: points lists the halo in the tree's leaf
// order and normals[k] belongs to points[k].
struct ChunkNormals {
    std::vector<std::size_t> points;
    std::vector<cloud::Point3> normals;
};

// Normal of point `index`: (0,0,1) with fewer than 3 neighbours (itself
// included), else the smallest-eigenvalue axis of the offsets from the point.
// Throws std::out_of_range for an index past the cloud. `scratch` is reused.
cloud::Point3 estimate_normal(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                              std::size_t index, float epsilon, SearchScratch& scratch);

// Writes normals[i] for every i of `indices`; `normals` holds one entry per point.
void compute_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                     const std::unordered_set<std::size_t>& indices,
                     const cloud::PointCloudTree& tree, float epsilon);

// The same for every point of the cloud.
void compute_all_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                         const cloud::PointCloudTree& tree, float epsilon);

// Replaces `chunk_normals` by one entry per index.
void compute_chunk_normals(const cloud::PointCloud& cloud, ChunkNormals& chunk_normals,
                           const std::unordered_set<std::size_t>& indices,
                           const cloud::PointCloudTree& tree, float epsilon);

// The indices sorted by `rank`; std::out_of_range for an index past it.
std::vector<std::size_t> in_leaf_order(const std::unordered_set<std::size_t>& indices,
                                       const std::vector<std::uint32_t>& rank);

}  // namespace sorvane
