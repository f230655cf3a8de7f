#pragma once
// Scatter matrices of point offsets and their eigen-decomposition, shared by
// the plane refit, the seed test and normal estimation.

#include <cstddef>

#include <Eigen/Eigenvalues>

#include "common/point_cloud.h"

namespace sorvane {

// Running sum of d d^T over offsets d, one rounded product and sum per entry,
// in the order the offsets are added.
struct Scatter {
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;

    void add(const cloud::Point3& p, const cloud::Point3& origin) {
        const float dx = p[0] - origin[0];
        const float dy = p[1] - origin[1];
        const float dz = p[2] - origin[2];
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }

    Eigen::Matrix3f matrix() const {
        Eigen::Matrix3f m;
        m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        return m;
    }
};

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
