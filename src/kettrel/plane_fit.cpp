/*
 * Builds planes two ways for the extractor: plane_from_samples crosses two edges of three sampled
 * points, normalises the result and rejects it when a sample's normal disagrees; fit_plane
 * averages an index set into a centroid, forms the scatter matrix about it and takes its smallest
 * axis from smallest_unit_axis, which the normal estimator shares.
 */
#include "kettrel/plane_fit.h"

#include <cmath>

#include <Eigen/Eigenvalues>

#include "common/point_sum.h"
#include "common/scatter.h"

namespace kettrel {

namespace {

constexpr float kMinNormalLength = 1e-8f;

float abs_dot(const float* n, const float* q) {
    return std::fabs((n[0] * q[0] + n[1] * q[1]) + n[2] * q[2]);
}

}  // namespace

bool smallest_unit_axis(const Eigen::Matrix3f& scatter, float axis[3]) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    // Eigen's self-adjoint solver sorts eigenvalues in ascending order, so column 0 belongs to the
    // smallest one.
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    // The solver's vector is renormalised here, and a near-zero vector fails before any division.
    const float len = std::sqrt((v.y() * v.y() + v.z() * v.z()) + v.x() * v.x());
    if (len < kMinNormalLength) return false;
    axis[0] = v.x() / len;
    axis[1] = v.y() / len;
    axis[2] = v.z() / len;
    return true;
}

bool plane_from_samples(const cloud::PointCloud& cloud, std::size_t i, std::size_t j,
                        std::size_t k, float cos_threshold, Hypothesis& plane) {
    const cloud::Point3& a = cloud.points[i];
    const cloud::Point3& b = cloud.points[j];
    const cloud::Point3& c = cloud.points[k];
    const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                  u[0] * v[1] - u[1] * v[0]};
    // Example: a=(0,0,0), b=(1,0,0), c=(0,1,0) give u=(1,0,0), v=(0,1,0) and n=(0,0,1), of length
    // 1.
    const float len = std::sqrt((n[1] * n[1] + n[2] * n[2]) + n[0] * n[0]);
    if (len < kMinNormalLength) return false;
    n[0] = n[0] / len;
    n[1] = n[1] / len;
    n[2] = n[2] / len;
    for (std::size_t s : {i, j, k})
        if (cos_threshold > abs_dot(n, cloud.normals[s].data())) return false;
    for (int q = 0; q < 3; ++q) {
        plane.origin[q] = a[q];
        plane.normal[q] = n[q];
    }
    return true;
}

bool fit_plane(const cloud::PointCloud& cloud, const std::vector<std::size_t>& indices,
               PlaneModel& plane) {
    const std::size_t m = indices.size();
    if (m < 3) return false;
    const auto point = [&](std::size_t r) -> const cloud::Point3& {
        return cloud.points[indices[r]];
    };
    // Offsets from point indices[0], summed in index order.
    cloud::PointSum sum;
    sum.add_each(m, point);
    const cloud::Point3 c = sum.mean(m);
    // Offsets from the centroid, summed in index order.
    cloud::Scatter scatter;
    scatter.add_each(m, point, c);
    float n[3];
    if (!smallest_unit_axis(scatter.matrix(), n)) return false;
    for (int q = 0; q < 3; ++q) {
        plane.centroid[q] = c[q];
        plane.normal[q] = n[q];
    }
    // The sign puts the centroid on the plane; e.g. n=(0,0,1) and c=(2,3,5) give d=-5.
    plane.d = -((n[0] * c[0] + n[1] * c[1]) + n[2] * c[2]);
    plane.inliers = indices;
    return true;
}

}  // namespace kettrel
