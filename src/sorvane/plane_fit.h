#pragma once
// Scatter matrices of neighbourhoods and their eigen-decomposition, shared
// by the plane refit, the seed test, normal estimation and the parameter
// estimate.

#include <cstddef>

#include <Eigen/Eigenvalues>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "common/scatter.h"

namespace sorvane {

using cloud::Scatter;

// Scatter of the offsets of the found points from `origin`, in their order.
inline void add_offsets(const cloud::PointCloud& cloud, const cloud::NeighborList& found,
                        const cloud::Point3& origin, Scatter& s) {
    const auto point = [&](std::size_t i) -> const cloud::Point3& {
        return cloud.points[found[i].first];
    };
    s.add_each(found.size(), point, origin);
}

// Iterative (tridiagonal + QL) decomposition; eigenvalues ascending.
inline Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> decompose(const Scatter& s) {
    return Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f>(s.matrix(), Eigen::ComputeEigenvectors);
}

// Eigenvector of the smallest eigenvalue, as the solver returns it.
inline cloud::Point3 smallest_axis(const Scatter& s) {
    const auto solver = decompose(s);
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    return cloud::Point3{v[0], v[1], v[2]};
}

}  // namespace sorvane
