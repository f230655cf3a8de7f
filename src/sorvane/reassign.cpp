/*
 * Gives leftover points a region with one algorithm that runs over two region lookups. MapRegions
 * keeps membership in a point-to-region map and in each region's member set, while LabelRegions
 * reads and writes the label array alone. reassign first moves whole connected components onto the
 * nearest plane among the regions their points touch and refits the regions that gained points. It
 * then tries the still unassigned points one at a time by neighbour score, and finally, when
 * asked, numbers what is left as new clusters. In both passes a point is accepted only when its
 * plane distance is at most epsilon_multiplier times epsilon.
 */
#include "sorvane/reassign.h"

#include "sorvane/components.h"
#include "sorvane/leftover_score.h"

namespace sorvane {

namespace {

// Regions whose points are listed in `point_region` (point -> region index)
// and in each region's members; placements are mirrored into the labels
// when they are given.
struct MapRegions {
    std::unordered_map<std::size_t, std::size_t>& point_region;
    std::vector<Region>& regions;
    std::vector<std::int32_t>* labels;

    // Returns false for a point that has no entry, and r is then left untouched.
    bool find(std::size_t p, std::size_t& r) const {
        const auto it = point_region.find(p);
        if (it == point_region.end()) return false;
        r = it->second;
        return true;
    }
    // Updates the label (when given), the map and the region's member set together, so all three
    // name the same region for p.
    void place(std::size_t p, std::size_t r) {
        if (labels) (*labels)[p] = static_cast<std::int32_t>(r);
        point_region[p] = r;
        regions[r].members.insert(p);
    }
    // touched is a set, so each region is refit once however many points it gained.
    void refit(const std::unordered_set<std::size_t>& touched, const cloud::PointCloud& cloud) {
        for (std::size_t r : touched) refit_region(regions[r], cloud);
    }
};

// Regions whose points are those carrying their index as label; their
// `members` are not used.
struct LabelRegions {
    std::vector<std::int32_t>& labels;
    std::vector<Region>& regions;

    // A negative label means no region; any other label is taken as a region index.
    bool find(std::size_t p, std::size_t& r) const {
        const std::int32_t v = labels[p];
        if (v < 0) return false;
        r = static_cast<std::size_t>(v);
        return true;
    }
    void place(std::size_t p, std::size_t r) { labels[p] = static_cast<std::int32_t>(r); }

    // Fits each touched region to its labelled points in ascending order.
    void refit(const std::unordered_set<std::size_t>& touched, const cloud::PointCloud& cloud) {
        if (touched.empty()) return;
        // The flags are indexed by region, so every touched index must be below regions.size().
        std::vector<char> wanted(regions.size(), 0);
        for (std::size_t r : touched) wanted[r] = 1;
        fit_labelled_planes(cloud, labels, regions, &wanted);
    }
};

// Phase 1: each component goes point by point to the nearest plane among
// the regions its points see; touched regions are refit afterwards.
template <class Lookup>
void place_components(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                      Lookup& lookup, std::unordered_set<std::size_t>& unassigned,
                      std::vector<Region>& regions, const SorvaneParams& params, float tol) {
    // Components are formed among the unassigned points only, with points linked within epsilon.
    // Candidates are gathered over the whole component before any point is placed, so every point
    // of a component is weighed against the same set of regions.
    const auto components = connected_components(cloud, unassigned, params.epsilon);
    std::unordered_set<std::size_t> candidate_regions;
    std::unordered_set<std::size_t> touched_regions;
    cloud::NeighborList neighbours;
    for (const auto& component : components) {
        if (component.empty()) continue;
        candidate_regions.clear();
        for (std::size_t p : component) {
            tree.radius_search(cloud.points[p].data(), params.epsilon, neighbours, false,
                               params.search_radius_approx);
            std::size_t r = 0;
            for (const cloud::Neighbor& q : neighbours)
                if (lookup.find(q.first, r)) candidate_regions.insert(r);
        }
        // A component with no assigned neighbour stays unassigned and is left to phase 2.
        if (candidate_regions.empty()) continue;
        for (std::size_t p : component) {
            bool found = false;
            std::size_t best = 0;
            float best_distance = 0.0f;
            for (std::size_t r : candidate_regions) {
                const float d = plane_distance(regions[r], cloud.points[p]);
                // The first candidate always sets best, so best_distance is a real plane distance.
                // On a tie the candidate met first in set order is kept.
                if (!found || d < best_distance) {
                    found = true;
                    best = r;
                    best_distance = d;
                }
            }
            // With epsilon 0.03 and multiplier 3, tol is 0.09: a point 0.05 from its nearest plane
            // is placed, and one 0.12 away stays. The points of one component can therefore split
            // between regions or partly stay behind.
            if (best_distance <= tol) {
                lookup.place(p, best);
                unassigned.erase(p);
                touched_regions.insert(best);
            }
        }
    }
    // The refit runs once, after all components, so every plane distance in this phase uses the
    // planes as they were on entry.
    lookup.refit(touched_regions, cloud);
}

// Phase 2: each point goes to the region of the neighbour with the least
// combined score of distance and plane distance. Placements cascade.
template <class Lookup>
void place_points(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                  Lookup& lookup, std::unordered_set<std::size_t>& unassigned,
                  std::vector<Region>& regions, const SorvaneParams& params, float tol) {
    const LeftoverScore score(params.epsilon, tol);
    cloud::NeighborList neighbours;
    // The loop erases through the iterator that erase returns. A point placed here is found by
    // lookup.find at once, so later points can join a region through it, and the outcome depends
    // on the set's iteration order.
    for (auto it = unassigned.begin(); it != unassigned.end();) {
        const std::size_t g = *it;
        const cloud::Point3& pg = cloud.points[g];
        tree.radius_search(pg.data(), params.epsilon, neighbours, true, params.search_radius_approx);
        const BestRegion best = best_neighbour_region(
            neighbours, score,
            [&lookup](std::size_t q, std::size_t& r) { return lookup.find(q, r); },
            [&regions, &pg](std::size_t r) { return plane_distance(regions[r], pg); });
        // A winning neighbour region is still rejected when the point lies more than tol from its
        // plane.
        if (best.found && best.plane <= tol) {
            lookup.place(g, best.region);
            it = unassigned.erase(it);
        } else {
            ++it;
        }
    }
}

// Labels each component of `points` with `next`, `next` + 1, ...
void label_clusters(const cloud::PointCloud& cloud, const std::unordered_set<std::size_t>& points,
                    float epsilon, std::int64_t next, std::vector<std::int32_t>& labels) {
    // Empty components take no number. With next 7 and three components, the labels are 7, 8 and
    // 9.
    const auto components = connected_components(cloud, points, epsilon);
    for (const auto& component : components) {
        if (component.empty()) continue;
        for (std::size_t p : component) labels[p] = static_cast<std::int32_t>(next);
        next += 1;
    }
}

template <class Lookup>
void reassign(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree, Lookup& lookup,
              std::unordered_set<std::size_t>& unassigned, std::vector<Region>& regions,
              const SorvaneParams& params, std::vector<std::int32_t>* labels, bool new_clusters) {
    if (unassigned.empty()) return;
    // New clusters need a label array to be written into, so a null labels pointer turns them off.
    const bool clusters = new_clusters && labels != nullptr;
    // With no regions nothing can be placed, so the leftovers become clusters numbered from 0.
    if (regions.empty()) {
        if (clusters) label_clusters(cloud, unassigned, params.epsilon, 0, *labels);
        return;
    }
    const float tol = params.epsilon_multiplier * params.epsilon;
    place_components(cloud, tree, lookup, unassigned, regions, params, tol);
    place_points(cloud, tree, lookup, unassigned, regions, params, tol);
    if (clusters && !unassigned.empty()) {
        // Finds the largest label and numbers new clusters above it: labels {-1, 0, 4} give next
        // 5. The 64-bit count keeps the + 1 from overflowing at the int32 maximum.
        std::int64_t next = 0;
        for (std::int32_t v : *labels)
            if (v >= next) next = static_cast<std::int64_t>(v) + 1;
        label_clusters(cloud, unassigned, params.epsilon, next, *labels);
    }
}

}  // namespace

void reassign_leftovers(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                        std::unordered_map<std::size_t, std::size_t>& point_region,
                        std::unordered_set<std::size_t>& unassigned, std::vector<Region>& regions,
                        const SorvaneParams& params, std::vector<std::int32_t>* labels,
                        bool new_clusters) {
    // labels may be null, and then only the map and the member sets change.
    MapRegions lookup{point_region, regions, labels};
    reassign(cloud, tree, lookup, unassigned, regions, params, labels, new_clusters);
}

void reassign_unlabelled(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                         std::vector<Region>& regions, const SorvaneParams& params,
                         std::vector<std::int32_t>& labels) {
    // The label array serves as both the lookup and the output, and new clusters are always
    // allowed here.
    std::unordered_set<std::size_t> unlabelled_points;
    for (std::size_t p = 0; p < labels.size(); ++p)
        if (labels[p] < 0) unlabelled_points.insert(p);
    LabelRegions lookup{labels, regions};
    reassign(cloud, tree, lookup, unlabelled_points, regions, params, &labels, true);
}

}  // namespace sorvane
