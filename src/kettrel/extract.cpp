#include "kettrel/extract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "kettrel/cluster.h"
#include "kettrel/sampling.h"

namespace kettrel {

namespace {

struct Thresholds {
    float eps;
    float cluster_bound;
    float cos_threshold;
};

Thresholds derive_thresholds(const KettrelParams& params) {
    Thresholds t;
    t.eps = params.epsilon > 1e-6f ? params.epsilon : 1e-6f;
    t.cluster_bound = params.cluster_epsilon > 0.0f ? params.cluster_epsilon : t.eps;
    t.cos_threshold = std::cos(params.normal_threshold_deg * 0.017453292f);
    return t;
}

// Appends to `out`, in list order, every remaining point within `eps` of the
// plane whose normal agrees with the plane's. A NaN distance rejects; a NaN
// dot product or threshold does not.
void collect_inliers(const cloud::PointCloud& cloud, const std::vector<std::size_t>& remaining,
                     const PlaneModel& plane, const Thresholds& t,
                     std::vector<std::size_t>& out) {
    const float nx = plane.normal[0], ny = plane.normal[1], nz = plane.normal[2];
    const float d = plane.d;
    const cloud::Point3* pts = cloud.points.data();
    const cloud::Point3* nrm = cloud.normals.data();
    for (std::size_t m : remaining) {
        const cloud::Point3& p = pts[m];
        const float dist = ((nx * p[0] + ny * p[1]) + nz * p[2]) + d;
        if (!(std::fabs(dist) <= t.eps)) continue;
        const cloud::Point3& q = nrm[m];
        const float dot = (nx * q[0] + ny * q[1]) + nz * q[2];
        if (t.cos_threshold > std::fabs(dot)) continue;
        out.push_back(m);
    }
}

std::string search_text(std::size_t plane_number) {
    return "Searching plane " + std::to_string(plane_number) + "...";
}

}  // namespace

KettrelResult extract_planes(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                             const KettrelParams& params, const ProgressCallback& callback) {
    const std::size_t total = cloud.points.size();
    KettrelResult result;
    result.labels.assign(total, -1);
    std::vector<std::size_t> remaining(total);
    for (std::size_t i = 0; i < total; ++i) remaining[i] = i;
    std::uint64_t points_assigned = 0;
    Generator gen(params.seed);
    const Thresholds thresholds = derive_thresholds(params);
    const std::size_t min_points = params.min_points;
    const std::size_t max_trials = params.max_iterations_per_plane;

    auto report = [&](std::string stage, std::uint64_t best_support, bool finished) {
        KettrelRuntime rt;
        rt.stage = std::move(stage);
        rt.planes_found = result.planes.size();
        rt.active_points_remaining = remaining.size();
        rt.current_best_support = best_support;
        rt.points_assigned = points_assigned;
        rt.finished = finished;
        return callback(rt);
    };
    auto cancel = [&result]() {
        result.cancelled = true;
        return std::move(result);
    };

    if (!report(search_text(1), 0, false)) return cancel();

    std::vector<std::size_t> best;
    std::vector<std::size_t> candidate;
    PlaneModel hypothesis;
    while (remaining.size() >= min_points) {
        const std::size_t n = remaining.size();
        const std::size_t plane_number = result.planes.size() + 1;
        best.clear();
        candidate.reserve(n / 4);
        best.reserve(n / 4);
        std::uint64_t bound = max_trials;
        for (std::uint64_t trial = 1;; ++trial) {
            const std::size_t i = remaining[draw_position(n, gen)];
            const std::size_t j = remaining[draw_position(n, gen)];
            const std::size_t k = remaining[draw_position(n, gen)];
            const bool valid = i != j && i != k && j != k &&
                               plane_from_samples(cloud, i, j, k, thresholds.cos_threshold,
                                                  hypothesis);
            if (valid) {
                candidate.clear();
                collect_inliers(cloud, remaining, hypothesis, thresholds, candidate);
                if (candidate.size() > best.size()) {
                    best.swap(candidate);
                    bound = std::min<std::uint64_t>(
                        trial_bound(best.size(), n, params.probability), max_trials);
                    if (!report(search_text(plane_number), best.size(), false)) return cancel();
                } else if (trial % 100 == 0) {
                    if (!report(search_text(plane_number), best.size(), false)) return cancel();
                }
            }
            if (trial >= max_trials || (trial >= bound && best.size() >= min_points)) break;
        }
        if (best.size() < min_points) break;

        std::vector<std::size_t> cluster =
            largest_cluster(cloud, tree, best, thresholds.cluster_bound);
        if (cluster.size() < min_points) break;
        PlaneModel plane;
        if (!fit_plane(cloud, cluster, plane)) break;

        const auto label = static_cast<std::int32_t>(result.planes.size());
        for (std::size_t m : cluster) result.labels[m] = label;
        points_assigned += cluster.size();
        std::vector<std::size_t> kept;
        kept.reserve(remaining.size() - cluster.size());
        for (std::size_t m : remaining)
            if (result.labels[m] != label) kept.push_back(m);
        remaining.swap(kept);
        result.planes.push_back(std::move(plane));

        const std::string accepted = "planes=" + std::to_string(result.planes.size()) +
                                     " | remaining=" + std::to_string(remaining.size());
        if (!report(accepted, 0, false)) return cancel();
    }

    report("Done", 0, true);
    return result;
}

}  // namespace kettrel
