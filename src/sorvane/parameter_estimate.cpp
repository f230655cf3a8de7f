#include "sorvane/parameter_estimate.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include <Eigen/Dense>

#include "common/cloud_tree.h"
#include "common/random_draw.h"
#include "common/stopwatch.h"
#include "sorvane/plane_fit.h"

namespace sorvane {

namespace {

constexpr float kSpacingFallback = 0.05f;
constexpr float kMinRadius = 0.0001f;
constexpr int kRungs = 8;
constexpr float kLadder[kRungs] = {1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};

// One sampled point's climb of the radius ladder.
struct LadderRun {
    float radius = 0.0f;             // the chosen radius
    int searched = 0;                // rungs searched, from the first
    std::uint32_t found[kRungs] = {};  // result size of each searched rung
};

std::vector<std::size_t> finite_rows(const cloud::PointCloud& cloud) {
    std::vector<std::size_t> rows;
    rows.reserve(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i)
        if (cloud::is_finite3(cloud.points[i].data())) rows.push_back(i);
    return rows;
}

// The sample in the tree's leaf order: consecutive searches then touch
// neighbouring nodes. Every statistic below is a median, so the order of the
// per-point work does not change the estimate.
std::vector<std::size_t> in_leaf_order(const cloud::PointCloudTree& tree, std::size_t n,
                                       const std::vector<std::size_t>& sample) {
    std::vector<bool> picked(n, false);
    for (std::size_t s : sample) picked[s] = true;
    std::vector<std::size_t> ordered;
    ordered.reserve(sample.size());
    for (std::uint32_t i : tree.leaf_order())
        if (picked[i]) ordered.push_back(i);
    return ordered;
}

float median_spacing(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                     const std::vector<std::size_t>& sample) {
    std::vector<float> spacings;
    spacings.reserve(sample.size());
    std::uint32_t idx[8];
    float d2[8];
    for (std::size_t s : sample) {
        if (tree.knn_search(cloud.points[s].data(), 8, idx, d2) == 8)
            spacings.push_back(std::sqrt(*std::max_element(d2, d2 + 8)));
    }
    const float base = median(spacings);
    return base > 0.0f ? base : kSpacingFallback;
}

// A neighbourhood is flat when l1 / max(l0, 1e-12) >= 3 for the scatter of
// offsets from the sampled point, summed in the order found.
bool looks_planar(const std::vector<cloud::Point3>& found, std::size_t count,
                  const cloud::Point3& centre) {
    Scatter scatter;
    scatter.add_run(found.data(), count, centre);
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter.matrix(), Eigen::EigenvaluesOnly);
    const Eigen::Vector3f& l = solver.eigenvalues();
    return l[1] / std::max(l[0], 1e-12f) >= 3.0f;
}

// The points within `bound` of p, in the order the search finds them, to
// found[0 ..); returns their number. `last` is the previous search's: where
// it found many, the box walk is faster, else the index's walk.
std::size_t find_within(const cloud::PointCloudTree& tree, const cloud::Point3& p, float bound,
                        std::vector<cloud::Point3>& found, std::size_t& last) {
    if (last >= cloud::PointCloudTree::kBoxWalkMin) {
        last = tree.gather_within(p.data(), bound, found);
        return last;
    }
    found.clear();
    tree.for_each_leaf_within(p.data(), bound, [&found](const cloud::Point3* pts, const std::uint32_t* hits,
                                                         std::size_t n) {
        for (std::size_t h = 0; h < n; ++h) found.push_back(pts[hits[h]]);
    });
    last = found.size();
    return last;
}

LadderRun climb_ladder(const cloud::PointCloudTree& tree, const cloud::Point3& p,
                       const float (&ladder)[kRungs], std::vector<cloud::Point3>& found,
                       std::size_t& last) {
    LadderRun run;
    run.radius = ladder[kRungs - 1];
    for (int k = 0; k < kRungs; ++k) {
        const std::size_t count = find_within(tree, p, ladder[k], found, last);
        run.found[k] = static_cast<std::uint32_t>(count);
        run.searched = k + 1;
        if (count >= 6 && looks_planar(found, count, p)) {
            run.radius = ladder[k];
            break;
        }
    }
    return run;
}

// Points within `bound` of p: a rung that the ladder searched with this very
// bound already counted them, else a count of the tree's (`last` as above).
std::size_t count_within(const cloud::PointCloudTree& tree, const cloud::Point3& p, float bound,
                         const float (&ladder)[kRungs], const LadderRun& run, std::size_t& last) {
    for (int k = 0; k < run.searched; ++k)
        if (ladder[k] == bound) return run.found[k];
    if (last >= cloud::PointCloudTree::kBoxWalkMin) {
        last = tree.count_within(p.data(), bound);
    } else {
        last = 0;
        tree.for_each_leaf_within(p.data(), bound,
                                  [&last](const cloud::Point3*, const std::uint32_t*, std::size_t n) { last += n; });
    }
    return last;
}

}  // namespace

float median(std::vector<float>& values) {
    if (values.empty()) return 0.0f;
    const std::size_t m = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + m, values.end());
    const float upper = values[m];
    if (values.size() % 2 == 1) return upper;
    const float lower = *std::max_element(values.begin(), values.begin() + m);
    return (upper + lower) * 0.5f;
}

std::vector<std::size_t> shuffled_sample(std::vector<std::size_t> rows, std::size_t count,
                                         std::uint32_t seed) {
    std::mt19937 gen(seed);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const std::size_t j = cloud::draw_below(gen, static_cast<std::uint64_t>(i) + 1);
        if (j != i) std::swap(rows[i], rows[j]);
    }
    rows.resize(std::min(count, rows.size()));
    return rows;
}

std::vector<std::size_t> shuffled_sample(std::size_t n, std::size_t count, std::uint32_t seed) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return shuffled_sample(std::move(rows), count, seed);
}

ParameterEstimate estimate_parameters(const cloud::PointCloud& cloud, std::uint64_t sample_size,
                                      std::uint32_t seed) {
    const cloud::Stopwatch watch;
    ParameterEstimate est;
    std::vector<std::size_t> rows = finite_rows(cloud);
    if (rows.empty()) return est;
    const cloud::PointCloudTree tree(cloud);
    const std::size_t g = std::max<std::size_t>(std::min<std::uint64_t>(rows.size(), sample_size), 1);
    const std::vector<std::size_t> sample =
        in_leaf_order(tree, cloud.points.size(), shuffled_sample(std::move(rows), g, seed));

    est.sample_size_used = g;
    est.base_spacing = median_spacing(cloud, tree, sample);

    float ladder[kRungs];
    for (int k = 0; k < kRungs; ++k) {
        const float r = est.base_spacing * kLadder[k];
        ladder[k] = r > kMinRadius ? r : kMinRadius;
    }
    std::vector<cloud::Point3> found;
    std::size_t last = 0;  // points the previous search found
    std::vector<LadderRun> runs;
    runs.reserve(g);
    std::vector<float> radii;
    radii.reserve(g);
    for (std::size_t s : sample) {
        runs.push_back(climb_ladder(tree, cloud.points[s], ladder, found, last));
        radii.push_back(runs.back().radius);
    }
    const float eps = median(radii);
    est.epsilon = eps > kMinRadius ? eps : kMinRadius;

    std::vector<float> counts;
    counts.reserve(g);
    for (std::size_t k = 0; k < g; ++k) {
        const std::size_t c =
            count_within(tree, cloud.points[sample[k]], est.epsilon, ladder, runs[k], last);
        counts.push_back(static_cast<float>(c));
    }
    const float u_raw = median(counts);
    const float u = u_raw > 3.0f ? u_raw : 3.0f;
    est.tau0 = u;
    est.tau = static_cast<std::uint64_t>(std::roundf(u));
    const float c = std::clamp(1.0f - (static_cast<float>(est.tau) / u) * 0.125f, -1.0f, 1.0f);
    est.alpha_deg = std::acos(c) * 180.0f / 3.1415927f;

    est.estimate_seconds = watch.seconds();
    return est;
}

}  // namespace sorvane
