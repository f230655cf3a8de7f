#include "sorvane/region.h"

#include "common/float_floor.h"
#include "sorvane/plane_fit.h"

namespace sorvane {

namespace {

template <class It>
void fit_plane_range(const cloud::PointCloud& cloud, It first, It last, std::size_t count,
                     cloud::Point3& centroid, cloud::Point3& normal) {
    if (count == 0) {
        centroid = {0.0f, 0.0f, 0.0f};
        normal = {0.0f, 0.0f, 1.0f};
        return;
    }
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (It it = first; it != last; ++it) {
        const cloud::Point3& p = cloud.points[*it];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float n = static_cast<float>(count);
    centroid = {sx / n, sy / n, sz / n};
    Scatter s;
    for (It it = first; it != last; ++it) s.add(cloud.points[*it], centroid);
    normal = smallest_axis(s);
}

template <class It>
bool mean_distance_range(const cloud::PointCloud& cloud, It first, It last, std::size_t count,
                         const cloud::Point3& centroid, const cloud::Point3& normal,
                         const SorvaneParams& params) {
    if (count < params.tau) return false;
    float sum = 0.0f;
    for (It it = first; it != last; ++it) sum += plane_distance(centroid, normal, cloud.points[*it]);
    const float mean = sum / static_cast<float>(count);
    const float eps = cloud::floor_1e8(params.epsilon);
    return params.epsilon_multiplier_average >= mean / eps;
}

}  // namespace

void fit_plane(const cloud::PointCloud& cloud, const std::size_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal) {
    fit_plane_range(cloud, indices, indices + count, count, centroid, normal);
}

void fit_plane(const cloud::PointCloud& cloud, const std::uint32_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal) {
    fit_plane_range(cloud, indices, indices + count, count, centroid, normal);
}

void fit_labelled_planes(const cloud::PointCloud& cloud, const std::vector<std::int32_t>& labels,
                         std::vector<Region>& regions, const std::vector<char>* want) {
    const std::size_t n = regions.size();
    const auto wanted = [want](std::size_t r) { return want == nullptr || (*want)[r]; };
    const auto fitted = [&labels, &wanted, n](std::size_t p, std::size_t& r) {
        if (labels[p] < 0) return false;
        r = static_cast<std::size_t>(labels[p]);
        return r < n && wanted(r);
    };
    struct Sums {
        std::size_t count = 0;
        float x = 0.0f, y = 0.0f, z = 0.0f;
    };
    std::vector<Sums> sums(n);
    std::size_t r = 0;
    for (std::size_t p = 0; p < labels.size(); ++p) {
        if (!fitted(p, r)) continue;
        const cloud::Point3& q = cloud.points[p];
        Sums& s = sums[r];
        s.count += 1;
        s.x += q[0];
        s.y += q[1];
        s.z += q[2];
    }
    for (std::size_t k = 0; k < n; ++k) {
        if (!wanted(k)) continue;
        const Sums& s = sums[k];
        const float c = static_cast<float>(s.count);
        regions[k].centroid = s.count == 0 ? cloud::Point3{0.0f, 0.0f, 0.0f}
                                           : cloud::Point3{s.x / c, s.y / c, s.z / c};
    }
    std::vector<Scatter> scatter(n);
    for (std::size_t p = 0; p < labels.size(); ++p)
        if (fitted(p, r)) scatter[r].add(cloud.points[p], regions[r].centroid);
    for (std::size_t k = 0; k < n; ++k) {
        if (!wanted(k)) continue;
        regions[k].normal =
            sums[k].count == 0 ? cloud::Point3{0.0f, 0.0f, 1.0f} : smallest_axis(scatter[k]);
    }
}

void refit_region(Region& region, const cloud::PointCloud& cloud) {
    fit_plane_range(cloud, region.members.begin(), region.members.end(), region.members.size(),
                    region.centroid, region.normal);
}

bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params,
                        cloud::NeighborList& scratch) {
    if (!params.enable_seed_gating) return true;
    const cloud::Point3& origin = cloud.points[seed];
    tree.radius_search(origin.data(), params.epsilon, scratch, false, params.search_radius_approx);
    if (scratch.size() < params.seed_min_neighbors) return false;
    Scatter s;
    for (const cloud::Neighbor& q : scratch) s.add(cloud.points[q.first], origin);
    const Eigen::Vector3f ev = decompose(s).eigenvalues();
    const float l0 = ev[0] > 0.0f ? ev[0] : 0.0f;
    const float l1 = ev[1] > 0.0f ? ev[1] : 0.0f;
    const float l2 = cloud::floor_1e8(ev[2]);
    const float planarity = (l1 - l0) / l2;
    const float scattering = l0 / l2;
    return planarity >= params.seed_planarity_min && scattering <= params.seed_scattering_max;
}

bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params) {
    cloud::NeighborList scratch;
    return seed_passes_gating(seed, cloud, tree, params, scratch);
}

bool region_mean_distance_ok(const Region& region, const cloud::PointCloud& cloud,
                             const SorvaneParams& params) {
    return mean_distance_range(cloud, region.members.begin(), region.members.end(),
                               region.members.size(), region.centroid, region.normal, params);
}

bool mean_distance_ok(const cloud::PointCloud& cloud, const std::uint32_t* indices,
                      std::size_t count, const cloud::Point3& centroid,
                      const cloud::Point3& normal, const SorvaneParams& params) {
    return mean_distance_range(cloud, indices, indices + count, count, centroid, normal, params);
}

}  // namespace sorvane
