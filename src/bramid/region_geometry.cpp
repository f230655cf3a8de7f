#include "bramid/region_geometry.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include <Eigen/Eigenvalues>

namespace bramid {

namespace {

struct Members {
    const std::uint32_t* begin;
    const std::uint32_t* end;
};

// Scatter matrix of the finite members about `c`, divided by m.
Eigen::Matrix3f covariance(const std::vector<cloud::Point3>& points, Members members,
                           const float c[3], float m) {
    float cov[3][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    for (const std::uint32_t* it = members.begin; it != members.end; ++it) {
        const cloud::Point3& p = points[*it];
        if (!cloud::is_finite3(p.data())) continue;
        const float d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s) cov[r][s] += d[r] * d[s];
    }
    Eigen::Matrix3f matrix;
    for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) matrix(r, s) = cov[r][s] / m;
    return matrix;
}

// The solver's results for one matrix. Regions of one point, or of
// coinciding points, all give the zero matrix: it is decomposed once.
struct Decomposition {
    bool ok = false;
    Eigen::Vector3f values;
    Eigen::Vector3f smallest;  // eigenvector of the smallest eigenvalue
};

Decomposition decompose(const Eigen::Matrix3f& matrix) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(matrix, Eigen::ComputeEigenvectors);
    Decomposition out;
    out.ok = solver.info() == Eigen::Success;
    if (out.ok) {
        out.values = solver.eigenvalues();
        out.smallest = solver.eigenvectors().col(0);
    }
    return out;
}

class Decomposer {
public:
    const Decomposition& operator()(const Eigen::Matrix3f& matrix) {
        static const Eigen::Matrix3f zero = Eigen::Matrix3f::Zero();
        if (std::memcmp(matrix.data(), zero.data(), sizeof(float) * 9) != 0) {
            last_ = decompose(matrix);
            return last_;
        }
        if (!zero_done_) {
            zero_ = decompose(matrix);
            zero_done_ = true;
        }
        return zero_;
    }

private:
    Decomposition last_, zero_;
    bool zero_done_ = false;
};

void summarise_region(const std::vector<cloud::Point3>& points, Members members,
                      Decomposer& decomposer, RegionGeometry& g) {
    std::size_t finite = 0;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (const std::uint32_t* it = members.begin; it != members.end; ++it) {
        const cloud::Point3& p = points[*it];
        if (!cloud::is_finite3(p.data())) continue;
        sx += p[0];
        sy += p[1];
        sz += p[2];
        ++finite;
    }
    if (finite == 0) return;
    const float m = static_cast<float>(finite);
    const float c[3] = {sx / m, sy / m, sz / m};
    for (int k = 0; k < 3; ++k) g.centroid[k] = c[k];

    const Decomposition& d = decomposer(covariance(points, members, c, m));
    if (!d.ok) return;
    for (int k = 0; k < 3; ++k) g.eigenvalues[k] = d.values(k);

    const Eigen::Vector3f& v = d.smallest;
    const float s = (v.z() * v.z() + v.y() * v.y()) + v.x() * v.x();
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
    if (!(s > 1e-8f)) return 0.0f;
    const float score = 1.0f - l0 / s;
    return score > 0.0f ? score : 0.0f;
}

std::vector<RegionGeometry> compute_region_geometry(const std::vector<cloud::Point3>& points,
                                                    const LabelRegions& regions) {
    const std::size_t n = regions.labels.size();
    std::vector<RegionGeometry> result(n);
    Decomposer decomposer;
    for (std::size_t a = 0; a < n; ++a) {
        RegionGeometry& g = result[a];
        g.label = regions.labels[a];
        g.count = regions.offsets[a + 1] - regions.offsets[a];
        const std::uint32_t* first = regions.members.data() + regions.offsets[a];
        summarise_region(points, {first, first + g.count}, decomposer, g);
    }
    return result;
}

}  // namespace bramid
