#include "sorvane/normals.h"

#include "sorvane/plane_fit.h"

namespace sorvane {

cloud::Point3 estimate_normal(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                              std::size_t index, float epsilon, cloud::NeighborList& scratch) {
    const cloud::Point3& p = cloud.points.at(index);
    tree.radius_search(p.data(), epsilon, scratch, false, 0.0f);
    if (scratch.size() < 3) return {0.0f, 0.0f, 1.0f};
    Scatter s;
    for (const cloud::Neighbor& q : scratch) s.add(cloud.points[q.first], p);
    return smallest_axis(s);
}

void compute_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                     const std::unordered_set<std::size_t>& indices,
                     const cloud::PointCloudTree& tree, float epsilon) {
    cloud::NeighborList scratch;
    for (std::size_t i : indices) normals[i] = estimate_normal(cloud, tree, i, epsilon, scratch);
}

void compute_all_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                         const cloud::PointCloudTree& tree, float epsilon) {
    cloud::NeighborList scratch;
    const std::size_t n = cloud.points.size();
    for (std::size_t i = 0; i < n; ++i) normals[i] = estimate_normal(cloud, tree, i, epsilon, scratch);
}

void compute_chunk_normals(const cloud::PointCloud& cloud, ChunkNormals& chunk_normals,
                           const std::unordered_set<std::size_t>& indices,
                           const cloud::PointCloudTree& tree, float epsilon) {
    chunk_normals.clear();
    chunk_normals.reserve(indices.size());
    cloud::NeighborList scratch;
    for (std::size_t i : indices) chunk_normals[i] = estimate_normal(cloud, tree, i, epsilon, scratch);
}

}  // namespace sorvane
