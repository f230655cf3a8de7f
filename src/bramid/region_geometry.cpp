#include "bramid/region_geometry.h"

#include <cmath>
#include <cstddef>

#include <Eigen/Eigenvalues>

namespace bramid {

namespace {

// Region index of every point (-1 for none), looked up once per run of
// equal labels.
std::vector<std::int32_t> region_of_points(const std::vector<std::int32_t>& labels,
                                           const LabelIndexMap& label_to_index) {
    std::vector<std::int32_t> region(labels.size(), -1);
    std::int32_t last_label = -1;
    std::int32_t last_region = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t l = labels[i];
        if (l < 0) continue;
        if (l != last_label) {
            const auto it = label_to_index.find(l);
            last_label = l;
            last_region = it == label_to_index.end() ? -1 : it->second;
        }
        region[i] = last_region;
    }
    return region;
}

// Member lists of all regions in one flat array: region a owns
// members[offsets[a] .. offsets[a + 1]), in ascending point order.
void group_members(const std::vector<std::int32_t>& region, std::size_t n,
                   std::vector<std::size_t>& offsets, std::vector<std::size_t>& members) {
    offsets.assign(n + 1, 0);
    for (const std::int32_t r : region)
        if (r >= 0) ++offsets[static_cast<std::size_t>(r) + 1];
    for (std::size_t a = 0; a < n; ++a) offsets[a + 1] += offsets[a];
    members.resize(offsets[n]);
    std::vector<std::size_t> next(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < region.size(); ++i)
        if (region[i] >= 0) members[next[static_cast<std::size_t>(region[i])]++] = i;
}

void summarise_region(const std::vector<cloud::Point3>& points, const std::size_t* begin,
                      const std::size_t* end, RegionGeometry& g) {
    const float m = static_cast<float>(g.count);
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (const std::size_t* it = begin; it != end; ++it) {
        const cloud::Point3& p = points[*it];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float c[3] = {sx / m, sy / m, sz / m};
    for (int k = 0; k < 3; ++k) g.centroid[k] = c[k];

    float cov[3][3] = {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}};
    for (const std::size_t* it = begin; it != end; ++it) {
        const cloud::Point3& p = points[*it];
        const float d[3] = {p[0] - c[0], p[1] - c[1], p[2] - c[2]};
        for (int r = 0; r < 3; ++r)
            for (int s = 0; s < 3; ++s) cov[r][s] += d[r] * d[s];
    }
    Eigen::Matrix3f matrix;
    for (int r = 0; r < 3; ++r)
        for (int s = 0; s < 3; ++s) matrix(r, s) = cov[r][s] / m;

    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(matrix, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return;
    const Eigen::Vector3f& values = solver.eigenvalues();
    for (int k = 0; k < 3; ++k) g.eigenvalues[k] = values(k);

    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float s = (v.z() * v.z() + v.y() * v.y()) + v.x() * v.x();
    if (s > 0.0f) {
        const float len = std::sqrt(s);
        for (int k = 0; k < 3; ++k) g.normal[k] = v(k) / len;
    } else {
        for (int k = 0; k < 3; ++k) g.normal[k] = v(k);
    }
    g.planarity = planarity_from_eigenvalues(g.eigenvalues[0], g.eigenvalues[1], g.eigenvalues[2]);
    g.valid = std::isfinite(g.planarity) && std::isfinite(g.normal[0]) &&
              std::isfinite(g.normal[1]) && std::isfinite(g.normal[2]) && g.count > 0;
}

}  // namespace

float planarity_from_eigenvalues(float l0, float l1, float l2) {
    const float s = (l0 + l1) + l2;
    if (!(s > 1e-8f)) return 0.0f;
    const float score = 1.0f - l0 / s;
    return score > 0.0f ? score : 0.0f;
}

std::vector<RegionGeometry> compute_region_geometry(const std::vector<cloud::Point3>& points,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& unique_labels,
                                                    const LabelIndexMap& label_to_index) {
    const std::size_t n = unique_labels.size();
    std::vector<std::size_t> offsets, members;
    group_members(region_of_points(labels, label_to_index), n, offsets, members);

    std::vector<RegionGeometry> result(n);
    for (std::size_t a = 0; a < n; ++a) {
        RegionGeometry& g = result[a];
        g.label = unique_labels[a];
        g.count = offsets[a + 1] - offsets[a];
        if (g.count == 0) continue;
        summarise_region(points, members.data() + offsets[a], members.data() + offsets[a + 1], g);
    }
    return result;
}

}  // namespace bramid
