#include "kettrel/extract.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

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

// The points not yet labelled, in list order: their indices and a copy of
// their coordinates, one array per axis, so that the inlier scan streams
// through memory and its distance test vectorises. Rows with a NaN or
// infinite coordinate are never listed: they are never drawn, never counted
// and never labelled.
struct Remaining {
    std::vector<std::size_t> index;
    std::vector<float> x, y, z;

    // `n` is the number of rows whose three coordinates are finite.
    Remaining(const cloud::PointCloud& cloud, std::size_t n) {
        index.resize(n);
        x.resize(n);
        y.resize(n);
        z.resize(n);
        std::size_t r = 0;
        for (std::size_t i = 0; r < n; ++i) {
            const cloud::Point3& p = cloud.points[i];
            if (!cloud::is_finite3(p.data())) continue;
            index[r] = i;
            x[r] = p[0];
            y[r] = p[1];
            z[r] = p[2];
            ++r;
        }
    }

    std::size_t size() const { return index.size(); }

    // Drops the points carrying `label`; the others keep their order.
    void remove_label(const std::vector<std::int32_t>& labels, std::int32_t label) {
        std::size_t kept = 0;
        for (std::size_t r = 0; r < index.size(); ++r) {
            if (labels[index[r]] == label) continue;
            index[kept] = index[r];
            x[kept] = x[r];
            y[kept] = y[r];
            z[kept] = z[r];
            ++kept;
        }
        index.resize(kept);
        x.resize(kept);
        y.resize(kept);
        z.resize(kept);
    }
};

// Appends to `out`, in list order, every remaining point within `eps` of the
// plane whose normal agrees with the plane's. The distance is n . (p - a) for
// the hypothesis's first sample a: each offset is rounded on its own, so far
// from the origin no large terms cancel. A NaN distance rejects; a NaN dot
// product or threshold does not. The distances of a block are computed
// first, then the block's near points are listed without branches and only
// those are tested and read further.
void collect_inliers(const cloud::PointCloud& cloud, const Remaining& remaining,
                     const Hypothesis& plane, const Thresholds& t,
                     std::vector<std::size_t>& out) {
    constexpr std::size_t kBlock = 512;
    unsigned char near[kBlock];
    std::uint32_t hits[kBlock];
    const float nx = plane.normal[0], ny = plane.normal[1], nz = plane.normal[2];
    const float ax = plane.origin[0], ay = plane.origin[1], az = plane.origin[2];
    const float eps = t.eps, cos_threshold = t.cos_threshold;
    const cloud::Point3* nrm = cloud.normals.data();
    const std::size_t n = remaining.size();
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t len = std::min(kBlock, n - start);
        const float* x = remaining.x.data() + start;
        const float* y = remaining.y.data() + start;
        const float* z = remaining.z.data() + start;
        for (std::size_t r = 0; r < len; ++r) {
            const float ox = x[r] - ax, oy = y[r] - ay, oz = z[r] - az;
            const float dist = (nx * ox + ny * oy) + nz * oz;
            near[r] = std::fabs(dist) <= eps;
        }
        std::size_t count = 0;
        for (std::size_t r = 0; r < len; ++r) {
            hits[count] = static_cast<std::uint32_t>(r);
            count += near[r];
        }
        const std::size_t* index = remaining.index.data() + start;
        for (std::size_t h = 0; h < count; ++h) {
            const std::size_t m = index[hits[h]];
            const cloud::Point3& q = nrm[m];
            const float dot = (nx * q[0] + ny * q[1]) + nz * q[2];
            if (cos_threshold > std::fabs(dot)) continue;
            out.push_back(m);
        }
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
    Remaining remaining(cloud, tree.indexed_count());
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
    Hypothesis hypothesis;
    ClusterWorkspace cluster_work;
    while (remaining.size() >= min_points) {
        const std::size_t n = remaining.size();
        const std::size_t plane_number = result.planes.size() + 1;
        best.clear();
        candidate.reserve(n / 4);
        best.reserve(n / 4);
        std::uint64_t bound = max_trials;
        for (std::uint64_t trial = 1;; ++trial) {
            const std::size_t i = remaining.index[draw_position(gen, n)];
            const std::size_t j = remaining.index[draw_position(gen, n)];
            const std::size_t k = remaining.index[draw_position(gen, n)];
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
            largest_cluster(cloud, tree, best, thresholds.cluster_bound, cluster_work);
        if (cluster.size() < min_points) break;
        PlaneModel plane;
        if (!fit_plane(cloud, cluster, plane)) break;

        const auto label = static_cast<std::int32_t>(result.planes.size());
        for (std::size_t m : cluster) result.labels[m] = label;
        points_assigned += cluster.size();
        remaining.remove_label(result.labels, label);
        result.planes.push_back(std::move(plane));

        const std::string accepted = "planes=" + std::to_string(result.planes.size()) +
                                     " | remaining=" + std::to_string(remaining.size());
        if (!report(accepted, 0, false)) return cancel();
    }

    report("Done", 0, true);
    return result;
}

}  // namespace kettrel
