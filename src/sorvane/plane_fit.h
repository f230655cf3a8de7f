#pragma once
// Eigen-decomposition of scatter matrices, shared by the plane refit, the
// seed test and normal estimation.

#include <cstddef>

#include <Eigen/Eigenvalues>

#include "common/point_cloud.h"
#include "common/scatter.h"

namespace sorvane {

using cloud::Scatter;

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
