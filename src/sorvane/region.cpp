/*
 * Fits planes to point sets, decides whether a seed may start a region, and tests how closely a
 * region's points lie to its plane. A plane is the centroid of the points plus the smallest axis
 * of their scatter about it; fit_points computes it, and fit_plane, refit_region and
 * fit_labelled_planes feed it different point sequences. fit_labelled_planes first copies each
 * label's points into one contiguous group, then fits each group. The distance tests share
 * mean_distance_range and add the tau and epsilon checks. Seed gating builds a scatter from the
 * seed's epsilon neighbourhood and judges it by its eigenvalues.
 */
#include "sorvane/region.h"

#include "common/blocked_sum.h"
#include "common/float_floor.h"
#include "common/label_sort.h"
#include "common/point_sum.h"
#include "sorvane/plane_fit.h"

namespace sorvane {

namespace {

// Centroid and smallest axis of `count` points, point_of(*it) for the
// positions from `first` on, summed in that order; the first of them is the
// centroid's reference point.
template <class It, class PointOf>
void fit_points(It first, std::size_t count, PointOf point_of, cloud::Point3& centroid,
                cloud::Point3& normal) {
    // An empty range gives a fixed plane instead of dividing by a zero count.
    if (count == 0) {
        centroid = {0.0f, 0.0f, 0.0f};
        normal = {0.0f, 0.0f, 1.0f};
        return;
    }
    It it = first;
    // The lambda ignores the index add_each passes. It reads whatever `it` points at and advances
    // it, so the points arrive in iterator order.
    const auto next = [&](std::size_t) -> const cloud::Point3& { return point_of(*it++); };
    cloud::PointSum sum;
    sum.add_each(count, next);
    centroid = sum.mean(count);
    // The first pass left `it` past the range. The scatter must see the same points again, now
    // about the finished centroid.
    it = first;
    Scatter s;
    s.add_each(count, next, centroid);
    normal = smallest_axis(s);
}

template <class It>
void fit_plane_range(const cloud::PointCloud& cloud, It first, std::size_t count,
                     cloud::Point3& centroid, cloud::Point3& normal) {
    // The index-to-point lookup lets one template serve raw index arrays of both widths and the
    // members set of a Region.
    const auto point = [&cloud](std::size_t i) -> const cloud::Point3& { return cloud.points[i]; };
    fit_points(first, count, point, centroid, normal);
}

template <class It>
float mean_distance_range(const cloud::PointCloud& cloud, It first, std::size_t count,
                          const cloud::Point3& centroid, const cloud::Point3& normal) {
    cloud::FloatSum sum;
    It it = first;
    sum.add_each(count, [&](std::size_t) {
        return plane_distance(centroid, normal, cloud.points[*it++]);
    });
    return sum.total() / static_cast<float>(count);
}

template <class It>
bool mean_distance_passes(const cloud::PointCloud& cloud, It first, std::size_t count,
                          const cloud::Point3& centroid, const cloud::Point3& normal,
                          const SorvaneParams& params) {
    // Fewer than tau points fail before any distance is summed.
    if (count < params.tau) return false;
    const float mean = mean_distance_range(cloud, first, count, centroid, normal);
    const float eps = cloud::floor_1e8(params.epsilon);
    // The test compares the mean distance as a fraction of epsilon. For example, a mean of 0.4
    // epsilon passes a multiplier of 0.5, and 0.6 epsilon fails. An equal ratio passes.
    return params.epsilon_multiplier_average >= mean / eps;
}

// Adds to s the offsets from `origin` of its neighbours, in search order;
// false when they are fewer than seed_min_neighbors.
bool seed_scatter(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                  const cloud::Point3& origin, const SorvaneParams& params,
                  SearchScratch& scratch, Scatter& s) {
    // The exact path counts the offsets after adding them. The approximate path checks the list
    // size first, so on failure `s` is left empty.
    if (exact_search(params)) {
        add_neighbour_offsets(tree, origin, params.epsilon, scratch, s);
        return s.count() >= params.seed_min_neighbors;
    }
    tree.radius_search(origin.data(), params.epsilon, scratch.list, false,
                       params.search_radius_approx);
    if (scratch.list.size() < params.seed_min_neighbors) return false;
    add_offsets(cloud, scratch.list, origin, s);
    return true;
}

}  // namespace

void fit_plane(const cloud::PointCloud& cloud, const std::size_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal) {
    fit_plane_range(cloud, indices, count, centroid, normal);
}

void fit_plane(const cloud::PointCloud& cloud, const std::uint32_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal) {
    fit_plane_range(cloud, indices, count, centroid, normal);
}

void fit_labelled_planes(const cloud::PointCloud& cloud, const std::vector<std::int32_t>& labels,
                         std::vector<Region>& regions, const std::vector<char>* want) {
    const std::size_t n = regions.size();
    // Negative, out-of-range and unwanted labels all map to n, a bucket past the last region that
    // is never fitted.
    const auto label_of = [&labels, want, n](std::size_t p) {
        if (labels[p] < 0) return n;
        const auto r = static_cast<std::size_t>(labels[p]);
        return r < n && (want == nullptr || (*want)[r]) ? r : n;
    };
    // The points themselves, so that each region's sums read them in a row.
    const auto groups = cloud::sort_by_label<cloud::Point3>(
        labels.size(), n, label_of, [&cloud](std::size_t p) { return cloud.points[p]; });
    // The groups already hold point copies, so the accessor passes each one through.
    const auto same = [](const cloud::Point3& p) -> const cloud::Point3& { return p; };
    // Regions whose want flag is clear keep the centroid and normal they had.
    for (std::size_t r = 0; r < n; ++r)
        if (want == nullptr || (*want)[r])
            fit_points(groups.begin(r), groups.size(r), same, regions[r].centroid,
                       regions[r].normal);
}

void refit_region(Region& region, const cloud::PointCloud& cloud) {
    // Points are summed in the unordered set's iteration order, so the result can differ in
    // rounding from fitting the same members as a sorted list.
    fit_plane_range(cloud, region.members.begin(), region.members.size(), region.centroid,
                    region.normal);
}

bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params,
                        SearchScratch& scratch) {
    // With gating off, every seed is accepted and no search is run, so `scratch` keeps its old
    // contents.
    if (!params.enable_seed_gating) return true;
    Scatter s;
    if (!seed_scatter(cloud, tree, cloud.points[seed], params, scratch, s)) return false;
    const Eigen::Vector3f ev = decompose(s).eigenvalues();
    // l0 and l1 are clamped at zero and l2 is floored before it divides. For example, eigenvalues
    // 0.01, 0.5 and 1.0 give a planarity of (0.5 - 0.01) / 1 = 0.49 and a scattering of 0.01.
    const float l0 = ev[0] > 0.0f ? ev[0] : 0.0f;
    const float l1 = ev[1] > 0.0f ? ev[1] : 0.0f;
    const float l2 = cloud::floor_1e8(ev[2]);
    const float planarity = (l1 - l0) / l2;
    const float scattering = l0 / l2;
    return planarity >= params.seed_planarity_min && scattering <= params.seed_scattering_max;
}

bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params) {
    SearchScratch scratch;
    // This overload builds a fresh scratch on every call.
    return seed_passes_gating(seed, cloud, tree, params, scratch);
}

bool region_mean_distance_ok(const Region& region, const cloud::PointCloud& cloud,
                             const SorvaneParams& params) {
    return mean_distance_passes(cloud, region.members.begin(), region.members.size(),
                                region.centroid, region.normal, params);
}

bool mean_distance_ok(const cloud::PointCloud& cloud, const std::uint32_t* indices,
                      std::size_t count, const cloud::Point3& centroid,
                      const cloud::Point3& normal, const SorvaneParams& params) {
    return mean_distance_passes(cloud, indices, count, centroid, normal, params);
}

float mean_plane_distance(const cloud::PointCloud& cloud, const std::uint32_t* indices,
                          std::size_t count, const cloud::Point3& centroid,
                          const cloud::Point3& normal) {
    // Unlike mean_distance_ok, this applies no tau or epsilon test.
    return mean_distance_range(cloud, indices, count, centroid, normal);
}

}  // namespace sorvane
