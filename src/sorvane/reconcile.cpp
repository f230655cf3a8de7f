/*
 * Merges the per-chunk segmentations into one labelling. condense_chunk shrinks each chunk result
 * to its planes, its sorted point-region pairs and its core labels. reconcile_chunks then numbers
 * all chunk regions globally, labels each point from the chunk whose core lists it, finds the
 * region pairs that share a point and joins the coplanar ones with union-find. Finally it numbers
 * the groups densely and fits one plane per group from the labels. Large intermediate arrays are
 * freed with swap as soon as their stage ends, which lowers peak memory.
 */
#include "sorvane/reconcile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "common/console_line.h"
#include "common/union_find.h"

namespace sorvane {

namespace {

// Marks a point that no region has claimed yet.
constexpr std::size_t no_region = std::numeric_limits<std::size_t>::max();

using Vec3 = std::array<float, 3>;

float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Unit length when the squared length is positive; a zero or NaN normal is
// returned unchanged.
Vec3 unit_normal(const Vec3& n) {
    // The sum is grouped as x² + (y² + z²); a different grouping can change the last bit of the
    // result.
    const float len2 = n[0] * n[0] + (n[1] * n[1] + n[2] * n[2]);
    // The negated test also catches NaN, so such a normal skips the division.
    if (!(len2 > 0.0f)) return n;
    const float len = std::sqrt(len2);
    return {n[0] / len, n[1] / len, n[2] / len};
}

Vec3 diff(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }

// Every two distinct regions that share a point, smaller id first. `first`
// holds each point's first region id, `extra` its further (point, id) pairs.
std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> shared_pairs(
    const std::vector<std::size_t>& first, std::vector<std::pair<std::size_t, std::size_t>>& extra) {
    std::unordered_set<std::pair<std::size_t, std::size_t>, PairHash> pairs;
    // Sorting groups each point's extra entries together, so one scan handles one point at a time.
    // Only points held by two or more regions appear in extra.
    std::sort(extra.begin(), extra.end());
    std::vector<std::size_t> ids;
    for (std::size_t k = 0; k < extra.size();) {
        const std::size_t p = extra[k].first;
        // ids starts from the point's first region and is deduplicated, so a region listed twice
        // gives no self-pair. First 2 with extras 5 and 2 gives ids {2, 5} and the single pair (2,
        // 5).
        ids.assign(1, first[p]);
        for (; k < extra.size() && extra[k].first == p; ++k) ids.push_back(extra[k].second);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        for (std::size_t a = 0; a < ids.size(); ++a)
            for (std::size_t b = a + 1; b < ids.size(); ++b) pairs.emplace(ids[a], ids[b]);
    }
    return pairs;
}

}  // namespace

void clamp_merge(MergeParams& params) {
    // A NaN angle fails both comparisons and is kept.
    if (params.angle_deg > 90.0f) params.angle_deg = 90.0f;
    if (params.angle_deg < 0.0f) params.angle_deg = 0.0f;
    if (!(params.distance_factor > 0.0f)) params.distance_factor = 0.0f;
}

bool regions_coplanar(const Region& a, const Region& b, float angle_deg, float tol) {
    const Vec3 na = unit_normal(a.normal);
    const Vec3 nb = unit_normal(b.normal);
    const float d = std::fabs(dot(na, nb));
    // d is already nonnegative after fabs; capping it at 1 keeps acos defined when rounding pushes
    // the dot product slightly above 1. A dot product of 0.9962 gives about 5 degrees, at the
    // default limit.
    const float c = d > 1.0f ? 1.0f : (d < -1.0f ? -1.0f : d);
    const float angle = std::acos(c) * 180.0f / 3.1415927f;
    if (angle > angle_deg) return false;
    // Each centroid is measured against the other region's plane, and both offsets must be within
    // tol, so the test does not depend on argument order.
    const float da = std::fabs(dot(na, diff(b.centroid, a.centroid)));
    const float db = std::fabs(dot(nb, diff(a.centroid, b.centroid)));
    return da <= tol && db <= tol;
}

ChunkPlanes condense_chunk(ChunkResult& result, const Chunk& chunk) {
    ChunkPlanes out;
    out.core_region.reserve(chunk.core.size());
    for (const std::size_t p : chunk.core) {
        // Core points that the grower never placed get -1.
        const auto it = result.point_region.find(p);
        out.core_region.push_back(it == result.point_region.end()
                                      ? -1
                                      : static_cast<std::int32_t>(it->second));
    }
    // Sorted pairs make the order independent of the hash map's iteration, and that order decides
    // which region becomes a point's first.
    out.point_region.assign(result.point_region.begin(), result.point_region.end());
    std::sort(out.point_region.begin(), out.point_region.end());
    // Swapping with an empty set frees the member storage, which clear would keep; membership is
    // later carried by the labels.
    for (Region& region : result.regions) std::unordered_set<std::size_t>().swap(region.members);
    out.regions = std::move(result.regions);
    result = ChunkResult();
    return out;
}

ReconcileResult reconcile_chunks(const cloud::PointCloud& cloud, const std::vector<Chunk>& chunks,
                                 std::vector<ChunkPlanes>& results, const MergeParams& merge,
                                 float epsilon, std::vector<std::int32_t>& labels,
                                 ProgressState* progress) {
    const std::size_t n_points = labels.size();

    // Gather: one global numbering, shared-point lists, labels from the
    // chunk that owns each point.
    std::vector<Region> gathered_regions;
    std::size_t total_regions = 0;
    for (const ChunkPlanes& r : results) total_regions += r.regions.size();
    gathered_regions.reserve(total_regions);
    std::vector<std::size_t> first_region(n_points, no_region);
    std::vector<std::pair<std::size_t, std::size_t>> more_regions;
    std::vector<std::size_t> local_to_global;
    for (std::size_t l = 0; l < results.size(); ++l) {
        ChunkPlanes& result = results[l];
        local_to_global.resize(result.regions.size());
        for (std::size_t m = 0; m < result.regions.size(); ++m) {
            local_to_global[m] = gathered_regions.size();
            gathered_regions.push_back(std::move(result.regions[m]));
        }
        // In chunk order, the first region seen for a point goes to first_region and any later
        // region goes to more_regions, which marks a shared point.
        for (const auto& [p, m] : result.point_region) {
            const std::size_t g = local_to_global[m];
            if (first_region[p] == no_region)
                first_region[p] = g;
            else
                more_regions.emplace_back(p, g);
        }
        const std::vector<std::size_t>& core = chunks[l].core;
        for (std::size_t k = 0; k < core.size(); ++k) {
            const std::int32_t m = result.core_region[k];
            // Only core points are labelled here; if two chunk cores list the same point, the
            // later chunk's label wins.
            labels[core[k]] =
                m < 0 ? -1 : static_cast<std::int32_t>(local_to_global[std::size_t(m)]);
        }
        // Frees this chunk's data once it has been gathered.
        result = ChunkPlanes();
    }
    const std::size_t n_regions = gathered_regions.size();
    step_done(progress);
    cloud::console_line(std::string("[sorvane] Stage 4/6: reconciliation ") +
                 (merge.enabled ? "enabled" : "disabled"));

    cloud::UnionFind<std::size_t> merged(n_regions);

    if (merge.enabled) {
        const auto region_pairs = shared_pairs(first_region, more_regions);
        // With the default factor 3 and epsilon 0.03, centroids may lie up to 0.09 off each
        // other's plane.
        const float tol = merge.distance_factor * epsilon;
        for (const auto& [i, j] : region_pairs)
            if (regions_coplanar(gathered_regions[i], gathered_regions[j], merge.angle_deg, tol))
                merged.unite(i, j);
    }
    // These lists are only needed to find shared pairs, so they are freed before relabelling.
    std::vector<std::size_t>().swap(first_region);
    std::vector<std::pair<std::size_t, std::size_t>>().swap(more_regions);

    // Groups numbered by their smallest region id.
    std::vector<std::size_t> merged_id(n_regions, no_region);
    std::size_t n_groups = 0;
    // Scanning g in ascending order numbers the groups by their smallest member. With regions 0 to
    // 3 and 1 joined to 3, regions 0, 1 and 2 get groups 0, 1 and 2, and region 3 shares group 1.
    for (std::size_t g = 0; g < n_regions; ++g) {
        const std::size_t r = merged.find(g);
        if (merged_id[r] == no_region) merged_id[r] = n_groups++;
    }
    // The gathered planes are dropped; merged planes come only from the fit to the labels.
    std::vector<Region>().swap(gathered_regions);

    // Relabel, then fit each group's plane to its labelled points in
    // ascending index order.
    for (std::int32_t& label : labels) {
        if (label < 0) continue;
        // A label is a global region id at this point; it is mapped through its union-find root to
        // the dense group id.
        const std::size_t root = merged.find(static_cast<std::size_t>(label));
        label = static_cast<std::int32_t>(merged_id[root]);
    }
    ReconcileResult out;
    out.num_regions_pre_merge = n_regions;
    out.merged_regions.resize(n_groups);
    // The vector is sized to the group count first, so every group id in labels has a slot.
    fit_labelled_planes(cloud, labels, out.merged_regions);
    return out;
}

}  // namespace sorvane
