/*
 * Fills one RegionGeometry per region of a LabelRegions, in region order. Each region's member
 * indices are a slice of members between consecutive offsets. summarise_region passes over those
 * points twice: first it sums the finite ones for the centroid, then it builds their scatter about
 * that centroid. A symmetric eigen solve of the scatter divided by the finite count gives
 * ascending eigenvalues, the normal from the first eigenvector, and the planarity. Later regions'
 * first points and points further along a region are prefetched, since member indices jump around
 * the cloud.
 */
#include "bramid/region_geometry.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include <Eigen/Eigenvalues>

#include "common/point_sum.h"
#include "common/scatter.h"

namespace bramid {

namespace {

// Members lie anywhere in the cloud, so the loads of their points are
// started this far ahead.
constexpr std::size_t kPrefetchAhead = 16;     // regions
constexpr std::ptrdiff_t kPrefetchPoints = 32;  // members of one region

struct Members {
    const std::uint32_t* begin;
    const std::uint32_t* end;
};

void prefetch_ahead(const std::vector<cloud::Point3>& points, const std::uint32_t* it,
                    const std::uint32_t* end) {
    // Only prefetches when a member kPrefetchPoints further on exists, so the read of
    // it[kPrefetchPoints] stays inside the range.
    if (end - it > kPrefetchPoints) __builtin_prefetch(points[it[kPrefetchPoints]].data());
}

// Scatter matrix of the finite members about `c`, divided by m.
Eigen::Matrix3f covariance(const std::vector<cloud::Point3>& points, Members members,
                           const cloud::Point3& c, float m) {
    cloud::Scatter scatter;
    for (const std::uint32_t* it = members.begin; it != members.end; ++it) {
        prefetch_ahead(points, it, members.end);
        const cloud::Point3& p = points[*it];
        if (cloud::is_finite3(p.data())) scatter.add(p, c);
    }
    return scatter.matrix() / m;
}

// Number, centroid and plane of the members whose coordinates are all
// finite, the first of them the centroid's reference point; with none, the
// record keeps its other defaults and stays invalid.
void summarise_region(const std::vector<cloud::Point3>& points, Members members,
                      RegionGeometry& g) {
    std::size_t finite = 0;
    cloud::PointSum sum;
    for (const std::uint32_t* it = members.begin; it != members.end; ++it) {
        prefetch_ahead(points, it, members.end);
        const cloud::Point3& p = points[*it];
        if (!cloud::is_finite3(p.data())) continue;
        sum.add(p);
        ++finite;
    }
    g.finite = finite;
    if (finite == 0) return;
    const cloud::Point3 c = sum.mean(finite);
    for (int k = 0; k < 3; ++k) g.centroid[k] = c[k];

    const float m = static_cast<float>(finite);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(covariance(points, members, c, m),
                                                          Eigen::ComputeEigenvectors);
    // A failed solve keeps the centroid and finite count but leaves eigenvalues, normal and
    // validity at their defaults.
    if (solver.info() != Eigen::Success) return;
    const Eigen::Vector3f& values = solver.eigenvalues();
    for (int k = 0; k < 3; ++k) g.eigenvalues[k] = values(k);

    // Eigen lists eigenvalues in ascending order, so column 0 is the direction of least spread,
    // the plane's normal.
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float s = (v.z() * v.z() + v.y() * v.y()) + v.x() * v.x();
    // A zero vector cannot be scaled and is copied as it is; e.g. v = (0, 3, 4) gives s = 25 and
    // normal (0, 0.6, 0.8).
    if (s > 0.0f) {
        const float len = std::sqrt(s);
        for (int k = 0; k < 3; ++k) g.normal[k] = v(k) / len;
    } else {
        for (int k = 0; k < 3; ++k) g.normal[k] = v(k);
    }
    g.planarity = planarity_from_eigenvalues(g.eigenvalues[0], g.eigenvalues[1], g.eigenvalues[2]);
    g.valid = std::isfinite(g.planarity) && std::isfinite(g.normal[0]) &&
              std::isfinite(g.normal[1]) && std::isfinite(g.normal[2]);
}

}  // namespace

float planarity_from_eigenvalues(float l0, float l1, float l2) {
    const float s = (l0 + l1) + l2;
    // The negated test also sends a NaN sum to 0. E.g. eigenvalues 0.02, 1, 1 give 1 - 0.02 / 2.02
    // ≈ 0.99, a flat region, and 1, 1, 1 give about 0.67.
    if (!(s > 1e-8f)) return 0.0f;
    const float score = 1.0f - l0 / s;
    return score > 0.0f ? score : 0.0f;
}

std::vector<RegionGeometry> compute_region_geometry(const std::vector<cloud::Point3>& points,
                                                    const LabelRegions& regions) {
    const std::size_t n = regions.labels.size();
    std::vector<RegionGeometry> result(n);
    for (std::size_t a = 0; a < n; ++a) {
        if (a + kPrefetchAhead < n)
            __builtin_prefetch(points[regions.members[regions.offsets[a + kPrefetchAhead]]].data());
        RegionGeometry& g = result[a];
        g.label = regions.labels[a];
        // offsets holds one more entry than labels: region a's members are members[offsets[a] ..
        // offsets[a + 1]).
        g.count = regions.offsets[a + 1] - regions.offsets[a];
        const std::uint32_t* first = regions.members.data() + regions.offsets[a];
        summarise_region(points, {first, first + g.count}, g);
    }
    return result;
}

}  // namespace bramid
