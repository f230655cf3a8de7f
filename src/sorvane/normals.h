#pragma once
// Per-point normals from the neighbourhood within the epsilon search bound.

#include <cstddef>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"

namespace sorvane {

using ChunkNormals = std::unordered_map<std::size_t, cloud::Point3>;

// Normal of point `index`: (0,0,1) with fewer than 3 neighbours (itself
// included), else the smallest-eigenvalue axis of the offsets from the point.
// Throws std::out_of_range for an index past the cloud. `scratch` is reused.
cloud::Point3 estimate_normal(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                              std::size_t index, float epsilon, cloud::NeighborList& scratch);

// Writes normals[i] for every i of `indices`; `normals` holds one entry per point.
void compute_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                     const std::unordered_set<std::size_t>& indices,
                     const cloud::PointCloudTree& tree, float epsilon);

// The same for the points 0 .. count-1.
void compute_all_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                         const cloud::PointCloudTree& tree, float epsilon);

// Empties `chunk_normals` and fills one entry per index.
void compute_chunk_normals(const cloud::PointCloud& cloud, ChunkNormals& chunk_normals,
                           const std::unordered_set<std::size_t>& indices,
                           const cloud::PointCloudTree& tree, float epsilon);

}  // namespace sorvane
