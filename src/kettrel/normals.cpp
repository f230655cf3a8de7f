#include "kettrel/normals.h"

#include <cstddef>
#include <cstdint>

#include <Eigen/Dense>

#include "kettrel/plane_fit.h"

namespace kettrel {

namespace {

using OffsetMatrix = Eigen::Matrix<float, Eigen::Dynamic, 3>;

// Smallest principal axis of the offsets of `found` from `query`, or false.
bool local_normal(const cloud::PointCloud& cloud, const float* query,
                  const cloud::NeighborList& found, Eigen::VectorXf& buffer, float out[3]) {
    const auto k = static_cast<Eigen::Index>(found.size());
    if (buffer.size() < 3 * k) buffer.resize(3 * k);
    // Same layout and alignment as a freshly allocated k x 3 matrix.
    Eigen::Map<OffsetMatrix> x(buffer.data(), k, 3);
    for (Eigen::Index r = 0; r < k; ++r) {
        const cloud::Point3& p = cloud.points[found[static_cast<std::size_t>(r)].first];
        for (int q = 0; q < 3; ++q) x(r, q) = p[q] - query[q];
    }
    const Eigen::Matrix3f scatter = x.transpose() * x;
    return smallest_unit_axis(scatter, out);
}

}  // namespace

void estimate_normals(cloud::PointCloud& cloud, const cloud::PointCloudTree& tree, float bound) {
    const std::size_t n = cloud.points.size();
    cloud.normals.resize(n, cloud::Point3{0.0f, 0.0f, 1.0f});
    cloud::NeighborList found;
    Eigen::VectorXf buffer;
    // Each normal depends only on its own neighbourhood; visiting the points
    // in the tree's leaf order keeps consecutive searches in nearby nodes.
    for (const std::uint32_t i : tree.leaf_order()) {
        const float* query = cloud.points[i].data();
        tree.radius_search(query, bound, found);
        if (found.size() < 3) continue;
        float normal[3];
        if (local_normal(cloud, query, found, buffer, normal))
            cloud.normals[i] = cloud::Point3{normal[0], normal[1], normal[2]};
    }
}

}  // namespace kettrel
