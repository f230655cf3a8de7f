/*
 * Runs the merge in stages: regions are grouped by label, given a geometry, and then counted for
 * contacts by radius search. Every contacting pair that passes the merge test is united in a
 * union-find, and finally each point's label is rewritten to its set's dense number. Progress
 * reports stages 0 through 4, and cancellation is polled between stages and inside the contact
 * counting. A cancelled run returns its counts so far, with labels still a copy of the input.
 */
#include "bramid/planar_merge.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "bramid/contact_graph.h"
#include "bramid/label_regions.h"
#include "bramid/region_geometry.h"
#include "common/stopwatch.h"
#include "common/union_find.h"

namespace bramid {

namespace {

using RegionSets = cloud::UnionFind<std::int32_t>;

// A member without a position does not make a region bigger.
bool big_enough(const RegionGeometry& g, const PlanarMergeParams& params) {
    // The cast to a signed 64-bit value means a min_region_size of zero or below admits every
    // region.
    return static_cast<std::int64_t>(g.finite) >= params.min_region_size;
}

// Feeds only num_planar_regions; the merge test checks validity, size and planarity on its own.
bool is_planar(const RegionGeometry& g, const PlanarMergeParams& params) {
    return g.valid && big_enough(g, params) && g.planarity >= params.planarity_threshold;
}

// Angle in degrees between two unit normals, their signs ignored.
float normal_angle(const RegionGeometry& a, const RegionGeometry& b) {
    // Clamping to [-1, 1] keeps rounding from handing acos a value outside its domain. fabs makes
    // opposite normals count as parallel: a dot of -0.9848 gives about 10 degrees.
    const float dot = (a.normal[1] * b.normal[1] + a.normal[0] * b.normal[0]) +
                      a.normal[2] * b.normal[2];
    float c = dot < 1.0f ? dot : 1.0f;
    c = c < -1.0f ? -1.0f : c;
    return std::acos(std::fabs(c)) * 180.0f / 3.1415927f;
}

// Distance of `to`'s centroid from the plane of `from`.
float centroid_offset(const RegionGeometry& from, const RegionGeometry& to) {
    const float* n = from.normal;
    const float* c0 = from.centroid;
    const float* c1 = to.centroid;
    // This is the absolute projection of the centroid difference on from's unit normal. For
    // example, normal (0, 0, 1) and centroid heights 0 and 0.02 give 0.02.
    return std::fabs((n[1] * (c1[1] - c0[1]) + n[0] * (c1[0] - c0[0])) + n[2] * (c1[2] - c0[2]));
}

bool passes_merge_test(const RegionGeometry& a, const RegionGeometry& b, std::int32_t count,
                       const PlanarMergeParams& params) {
    // Checks run cheapest first and stop at the first failure.
    if (!(count >= params.min_contact_points)) return false;
    if (!a.valid || !b.valid) return false;
    if (!big_enough(a, params) || !big_enough(b, params)) return false;
    if (params.planarity_threshold > a.planarity) return false;
    if (params.planarity_threshold > b.planarity) return false;
    if (normal_angle(a, b) > params.normal_angle_deg) return false;
    // Taking the larger offset of the two directions makes the test symmetric in a and b. For
    // example, offsets 0.01 and 0.04 against a threshold of 0.03 reject the pair.
    const float da = centroid_offset(a, b);
    const float db = centroid_offset(b, a);
    const float m = db > da ? db : da;
    return params.plane_distance_threshold >= m;
}

bool cancel_seen(const BramidProgressState* progress) {
    return progress && progress::cancelled(*progress);
}

// Output labels 0, 1, ... in order of first appearance of each root.
std::int32_t write_merged_labels(const std::vector<std::int32_t>& region_of,
                                 RegionSets& sets, std::vector<std::int32_t>& out) {
    std::vector<std::int32_t> output_of_root(sets.size(), -1);
    std::int32_t next = 0;
    for (std::size_t p = 0; p < region_of.size(); ++p) {
        const std::int32_t region = region_of[p];
        if (region < 0) {
            out[p] = -1;
            continue;
        }
        // Numbers follow the first point met in each set, not the input label values. For example,
        // labels [7, -1, 3, 7] with nothing merged become [0, -1, 1, 0].
        const auto root = static_cast<std::size_t>(sets.find(region));
        std::int32_t& output = output_of_root[root];
        if (output < 0) output = next++;
        out[p] = output;
    }
    return next;
}

}  // namespace

PlanarMergeResult run_planar_merge(const std::vector<cloud::Point3>& points,
                                   const std::vector<std::int32_t>& labels,
                                   const PlanarMergeParams& params,
                                   BramidProgressState* progress) {
    const cloud::Stopwatch watch;
    // Thrown before progress is touched or any work is done.
    if (labels.size() != points.size())
        throw std::runtime_error("labels length does not match point count");

    PlanarMergeResult result;
    result.labels = labels;
    result.num_points = static_cast<std::int32_t>(points.size());
    if (progress) {
        // Four stages are announced, so the final "Done" at index 4 equals the total.
        progress->reset(4);
        progress->set_stage("Computing region geometry...", 0);
    }

    const LabelRegions grouping = group_by_label(labels);
    const auto n = static_cast<std::int32_t>(grouping.labels.size());
    result.num_input_regions = n;

    const std::vector<RegionGeometry> regions = compute_region_geometry(points, grouping);
    for (const RegionGeometry& g : regions)
        if (is_planar(g, params)) ++result.num_planar_regions;

    // Moves the result out, so it is only used directly in a return.
    const auto stop = [&result]() {
        result.cancelled = true;
        return std::move(result);
    };
    if (cancel_seen(progress)) return stop();

    if (progress) progress->set_stage("Building adjacency graph...", 1);
    const std::optional<ContactCounts> contacts = build_contact_counts(
        points, grouping.region_of, grouping.labels.size(), params.neighbor_radius, progress);
    // An empty optional means a cancel was seen during the searches.
    if (!contacts) return stop();
    result.num_adjacency_pairs = static_cast<std::int32_t>(contacts->size());
    if (cancel_seen(progress)) return stop();

    // The outcome depends only on which pairs pass, not on their order.
    if (progress) progress->set_stage("Merging compatible planar regions...", 2);
    // The sets range over region indices 0 to n - 1, which are the values for_each hands back as a
    // < b.
    RegionSets sets(static_cast<std::size_t>(n));
    contacts->for_each([&](std::int32_t a, std::int32_t b, std::int32_t count) {
        if (!passes_merge_test(regions[static_cast<std::size_t>(a)],
                               regions[static_cast<std::size_t>(b)], count, params))
            return;
        sets.unite(a, b);
        // Counts every passing pair, including pairs whose regions were already joined through
        // other pairs.
        ++result.num_merge_candidates;
    });
    if (cancel_seen(progress)) return stop();

    if (progress) progress->set_stage("Writing merged labels...", 3);
    result.num_output_regions = write_merged_labels(grouping.region_of, sets, result.labels);

    result.elapsed_seconds = watch.seconds();
    if (progress) progress->set_stage("Done", 4);
    return result;
}

}  // namespace bramid
