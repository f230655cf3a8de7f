/*
 * Estimates per-point normals from the neighbours within epsilon, for a set of indices, for the
 * whole cloud, or for a chunk's halo. Each estimator passes one SearchScratch to all of its
 * searches, so whether a search takes the box walk depends on how many points the previous search
 * found. The chunk estimator first sorts the halo by the tree's leaf rank, then fills normals in
 * step with that list.
 */
#include "sorvane/normals.h"

#include <algorithm>
#include <utility>

#include "sorvane/plane_fit.h"

namespace sorvane {

cloud::Point3 estimate_normal(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                              std::size_t index, float epsilon, SearchScratch& scratch) {
    const cloud::Point3& p = cloud.points.at(index);
    Scatter s;
    add_neighbour_offsets(tree, p, epsilon, scratch, s);
    // The count includes the point itself, so at least two other neighbours are needed before the
    // scatter can give a plane.
    if (s.count() < 3) return {0.0f, 0.0f, 1.0f};
    return smallest_axis(s);
}

void compute_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                     const std::unordered_set<std::size_t>& indices,
                     const cloud::PointCloudTree& tree, float epsilon) {
    SearchScratch scratch;
    for (std::size_t i : indices) normals[i] = estimate_normal(cloud, tree, i, epsilon, scratch);
}

void compute_all_normals(const cloud::PointCloud& cloud, std::vector<cloud::Point3>& normals,
                         const cloud::PointCloudTree& tree, float epsilon) {
    SearchScratch scratch;
    for (std::uint32_t i : tree.leaf_order())
        normals[i] = estimate_normal(cloud, tree, i, epsilon, scratch);
}

void compute_chunk_normals(const cloud::PointCloud& cloud, ChunkNormals& chunk_normals,
                           const std::unordered_set<std::size_t>& indices,
                           const cloud::PointCloudTree& tree, float epsilon) {
    // Both lists are cleared first, so an empty index set leaves an empty result rather than stale
    // entries.
    chunk_normals.points.clear();
    chunk_normals.normals.clear();
    if (indices.empty()) return;
    chunk_normals.points = in_leaf_order(indices, tree.leaf_ranks());
    chunk_normals.normals.resize(chunk_normals.points.size());
    SearchScratch scratch;
    for (std::size_t k = 0; k < chunk_normals.points.size(); ++k)
        chunk_normals.normals[k] =
            estimate_normal(cloud, tree, chunk_normals.points[k], epsilon, scratch);
}

std::vector<std::size_t> in_leaf_order(const std::unordered_set<std::size_t>& indices,
                                       const std::vector<std::uint32_t>& rank) {
    // Rank in the high half, the index (below 2^32, as every rank) below.
    std::vector<std::uint64_t> keys;
    keys.reserve(indices.size());
    // For example, rank 5 and index 12 give the key 5·2^32 + 12. Sorting these keys orders by
    // rank, and by index when ranks are equal.
    for (std::size_t i : indices) keys.push_back(static_cast<std::uint64_t>(rank.at(i)) << 32 | i);
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> sorted(keys.size());
    // The cast keeps the low 32 bits, which recovers the index.
    for (std::size_t k = 0; k < keys.size(); ++k) sorted[k] = static_cast<std::uint32_t>(keys[k]);
    return sorted;
}

}  // namespace sorvane
