#include "sorvane/grower.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/console_line.h"
#include "common/label_sort.h"
#include "common/open_addressing.h"
#include "sorvane/components.h"
#include "sorvane/growth.h"
#include "sorvane/leftover_score.h"

namespace sorvane {

namespace {

// Map from point indices of the cloud to local ids 0..n-1. Indices past the
// 32-bit range, which no tree holds, are left out.
class LocalIndex {
public:
    LocalIndex() = default;
    explicit LocalIndex(const std::vector<std::size_t>& globals) : map_(globals.size()) {
        for (std::size_t l = 0; l < globals.size(); ++l)
            if (globals[l] < cloud::IdMap::kNoKey)
                *map_.find_or_add(static_cast<std::uint32_t>(globals[l])) =
                    static_cast<std::uint32_t>(l);
    }

    std::uint32_t find(std::size_t g) const {
        return g < cloud::IdMap::kNoKey ? map_.find(static_cast<std::uint32_t>(g), kNoIndex)
                                        : kNoIndex;
    }

private:
    cloud::IdMap map_;
};

// The halo as a dense local space. Local ids follow the tree's leaf order,
// so that the neighbours of a point have nearby ids and the per-id arrays
// are read close together; `halo_order` lists the ids in the iteration
// order of the halo set, the order in which the remaining set is filled.
// Nothing else depends on the numbering.
struct HaloSpace {
    std::vector<std::size_t> own_globals;
    const std::vector<std::size_t>* globals_ = nullptr;  // local id -> point index
    LocalIndex index;
    std::vector<std::uint32_t> halo_order;
    cloud::PointCloud copy;  // halo points by local id; normals when not borrowed
    const cloud::Point3* normals_ = nullptr;

    HaloSpace(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
              const std::unordered_set<std::size_t>& halo, const ChunkNormals* chunk_normals) {
        if (chunk_normals && chunk_normals->points.size() == halo.size() &&
            chunk_normals->normals.size() == halo.size()) {
            index = LocalIndex(chunk_normals->points);
            if (number_halo(halo)) {
                globals_ = &chunk_normals->points;
                normals_ = chunk_normals->normals.data();
            }
        }
        if (!globals_) {
            own_globals = halo.empty() ? std::vector<std::size_t>()
                                       : in_leaf_order(halo, tree.leaf_ranks());
            globals_ = &own_globals;
            index = LocalIndex(own_globals);
            number_halo(halo);
            copy_normals(cloud, chunk_normals);
        }
        copy.points.resize(size());
        for (std::size_t l = 0; l < size(); ++l) copy.points[l] = cloud.points.at(globals()[l]);
    }

    // Fills halo_order; false unless the index numbers exactly the halo.
    bool number_halo(const std::unordered_set<std::size_t>& halo) {
        halo_order.clear();
        halo_order.reserve(halo.size());
        std::vector<std::uint8_t> numbered(halo.size(), 0);
        for (std::size_t g : halo) {
            const std::uint32_t l = index.find(g);
            if (l == kNoIndex || l >= numbered.size() || numbered[l]) return false;
            numbered[l] = 1;
            halo_order.push_back(l);
        }
        return true;
    }

    // The chunk normals' entry of each point they hold, else the cloud's.
    void copy_normals(const cloud::PointCloud& cloud, const ChunkNormals* chunk_normals) {
        copy.normals.resize(size());
        const LocalIndex given(chunk_normals ? chunk_normals->points : std::vector<std::size_t>());
        for (std::size_t l = 0; l < size(); ++l) {
            const std::uint32_t k = given.find(globals()[l]);
            copy.normals[l] = k != kNoIndex && k < chunk_normals->normals.size()
                                  ? chunk_normals->normals[k]
                                  : cloud.normals.at(globals()[l]);
        }
        normals_ = copy.normals.data();
    }

    const std::vector<std::size_t>& globals() const { return *globals_; }
    const cloud::PointCloud& points() const { return copy; }
    const cloud::Point3& normal(std::uint32_t l) const { return normals_[l]; }
    std::uint32_t local(std::size_t g) const { return index.find(g); }
    std::size_t size() const { return globals_->size(); }
};

// Set of local ids with constant-time insert, erase, test and uniform draw.
class IndexedSet {
public:
    explicit IndexedSet(std::size_t size) : pos_(size, kNoIndex) { items_.reserve(size); }

    bool contains(std::uint32_t l) const { return pos_[l] != kNoIndex; }
    void insert(std::uint32_t l) {
        if (pos_[l] != kNoIndex) return;
        pos_[l] = static_cast<std::uint32_t>(items_.size());
        items_.push_back(l);
    }
    void erase(std::uint32_t l) {
        const std::uint32_t p = pos_[l];
        if (p == kNoIndex) return;
        const std::uint32_t last = items_.back();
        items_[p] = last;
        pos_[last] = p;
        items_.pop_back();
        pos_[l] = kNoIndex;
    }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<std::uint32_t>& items() const { return items_; }

private:
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> pos_;
};

std::mt19937& seed_generator() {
    thread_local std::mt19937 generator;
    thread_local bool seeded = false;
    if (!seeded) {
        std::random_device device;
        generator.seed(device());
        seeded = true;
    }
    return generator;
}

// A uniformly drawn element of the set.
std::uint32_t random_element(const IndexedSet& set) {
    if (set.empty()) throw std::range_error("Set is empty");
    std::uniform_int_distribution<std::size_t> draw(0, set.size() - 1);
    return set.items()[draw(seed_generator())];
}

// Rolling record of the last W attempts (1 = failed).
struct FailWindow {
    std::size_t width;
    std::vector<std::uint8_t> entries;  // grows to `width`, then a ring
    std::size_t next_slot = 0;
    std::size_t failures = 0;

    explicit FailWindow(std::size_t w) : width(w) {}

    std::size_t filled() const { return entries.size(); }
    float rate() const {
        return entries.empty() ? 0.0f
                               : static_cast<float>(failures) / static_cast<float>(entries.size());
    }
    void push(std::uint8_t outcome) {
        if (entries.size() < width) {
            entries.push_back(outcome);
        } else {
            failures -= entries[next_slot];
            entries[next_slot] = outcome;
            next_slot = (next_slot + 1) % width;
        }
        failures += outcome;
    }
};

using LocalRegion = GrowingRegion;

// The listed local ids grouped by component, in component order.
cloud::LabelGroups<std::uint32_t> split_components(const cloud::PointCloud& pts,
                                                   const std::vector<std::uint32_t>& ids,
                                                   float epsilon,
                                                   std::vector<std::uint32_t>& labels) {
    const std::size_t groups = connected_components(pts, ids.data(), ids.size(), epsilon, labels);
    return cloud::sort_by_label<std::uint32_t>(
        ids.size(), groups, [&labels](std::size_t k) { return labels[k]; },
        [&ids](std::size_t k) { return ids[k]; });
}

// The growth of one chunk's regions over its halo space, in the steps that
// grow_chunk_regions takes one after another.
class ChunkGrowth {
public:
    ChunkGrowth(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                const HaloSpace& space, const SorvaneParams& params,
                const RuntimeCallback& progress)
        : cloud_(cloud),
          tree_(tree),
          space_(space),
          pts_(space.points()),
          params_(params),
          progress_(progress),
          test_(params),
          // A NaN threshold would never stop the loop; it stops like the highest one.
          stop_rate_(std::isnan(params.failrate_threshold) ? 0.999f : params.failrate_threshold),
          remaining_(space.size()),
          window_(params.failrate_window),
          scratch_(space.size()) {
        for (std::uint32_t l : space.halo_order) {
            if (cloud::is_finite3(pts_.points[l].data()))
                remaining_.insert(l);
            else
                held_back_.push_back(l);
        }
    }

    // Grows regions from random seeds until no finite point remains, the
    // fail rate of a full window reaches the threshold, or a run of failures
    // grows longer than a window that is too long to fill could need. Points
    // with a non-finite coordinate are never drawn; they join the remaining
    // set when the loop ends, for the leftover passes.
    void seed_regions() {
        const std::size_t n = remaining_.size();  // the finite points, which draws reach
        while (!remaining_.empty()) {
            if (window_.filled() >= window_.width && window_.rate() >= stop_rate_) break;
            if (consecutive_failures_ >= 4 * n + 64) break;
            const std::uint32_t seed = random_element(remaining_);
            remaining_.erase(seed);
            ++attempts_;
            const bool gated = seed_passes_gating(space_.globals()[seed], cloud_, tree_, params_,
                                                  scratch_.neighbors);
            const bool failed = !gated || !grow_from(seed);
            consecutive_failures_ = failed ? consecutive_failures_ + 1 : 0;
            window_.push(failed ? 1 : 0);
            report(false);
            if (gated && params_.verbose) print_attempt();
        }
        for (std::uint32_t l : held_back_) remaining_.insert(l);
        held_back_.clear();
    }

    void report(bool is_final) const {
        if (!progress_) return;
        SorvaneRuntime rt;
        rt.attempts = attempts_;
        rt.consecutive_failures = consecutive_failures_;
        rt.fail_rate = window_.rate();
        rt.fail_threshold = params_.failrate_threshold;
        rt.remaining = remaining_count();
        rt.regions = regions_.size();
        rt.is_final = is_final;
        progress_(rt);
    }

    // Records the region of every member, for the leftover passes.
    void index_members() {
        region_of_.assign(space_.size(), kNoIndex);
        for (std::size_t r = 0; r < regions_.size(); ++r)
            for (std::uint32_t m : regions_[r].members)
                region_of_[m] = static_cast<std::uint32_t>(r);
    }

    // Each leftover component smaller than tau joins, whole, the region among
    // those its points see whose plane lies closest on average, when that
    // mean is within the tolerance. The regions that grew are refit.
    void join_small_components() {
        if (remaining_.empty() || regions_.empty()) return;
        const std::vector<std::uint32_t> left = remaining_.items();
        const auto parts = split_components(pts_, left, params_.epsilon, labels_);
        std::vector<std::uint32_t> stamp(regions_.size(), kNoIndex);
        std::vector<std::uint8_t> marked(regions_.size(), 0);
        std::vector<std::uint32_t> candidates;
        for (std::size_t c = 0; c < parts.groups(); ++c) {
            if (parts.size(c) >= params_.tau) continue;
            seen_regions(parts.begin(c), parts.end(c), static_cast<std::uint32_t>(c), stamp,
                         candidates);
            if (candidates.empty()) continue;
            float best_mean = 0.0f;
            const std::uint32_t best = closest_on_average(parts.begin(c), parts.end(c), candidates,
                                                          best_mean);
            if (best_mean <= test_.tol) {
                for (const std::uint32_t* p = parts.begin(c); p != parts.end(c); ++p)
                    place(*p, best);
                marked[best] = 1;
            }
        }
        for (std::size_t r = 0; r < regions_.size(); ++r)
            if (marked[r])
                fit_plane(pts_, regions_[r].members.data(), regions_[r].members.size(),
                          regions_[r].centroid, regions_[r].normal);
    }

    // Each point still left joins the region of its best-scoring neighbour
    // when it lies within the tolerance of that region's plane. Placements
    // take effect at once for the points after it.
    void join_single_points() {
        if (remaining_.empty()) return;
        const LeftoverScore score(params_.epsilon, test_.tol);
        const std::vector<std::uint32_t> left = remaining_.items();
        for (std::uint32_t p : left) {
            tree_.radius_search(pts_.points[p].data(), params_.epsilon, scratch_.neighbors.list,
                                true, params_.search_radius_approx);
            const BestRegion best = best_neighbour_region(
                scratch_.neighbors.list, score,
                [this](std::size_t g, std::size_t& r) { return region_of_point(g, r); },
                [this, p](std::size_t r) {
                    return plane_distance(regions_[r].centroid, regions_[r].normal, pts_.points[p]);
                });
            if (best.found && best.plane < test_.tol)
                place(p, static_cast<std::uint32_t>(best.region));
        }
    }

    // The regions, their members and the points left, by point index.
    ChunkResult result() const {
        ChunkResult result;
        result.regions.resize(regions_.size());
        std::size_t assigned = 0;
        for (std::size_t r = 0; r < regions_.size(); ++r) {
            Region& out = result.regions[r];
            out.centroid = regions_[r].centroid;
            out.normal = regions_[r].normal;
            out.members.reserve(regions_[r].members.size());
            for (std::uint32_t m : regions_[r].members) out.members.insert(space_.globals()[m]);
            assigned += regions_[r].members.size();
        }
        result.point_region.reserve(assigned);
        for (std::size_t r = 0; r < regions_.size(); ++r)
            for (std::uint32_t m : regions_[r].members)
                result.point_region.emplace(space_.globals()[m], r);
        result.unassigned.reserve(remaining_.size());
        for (std::uint32_t l : remaining_.items()) result.unassigned.insert(space_.globals()[l]);
        return result;
    }

private:
    // Points in no region and not drawn, the held-back ones included.
    std::size_t remaining_count() const { return remaining_.size() + held_back_.size(); }

    // One attempt from a gated seed: false when it fails, i.e. keeps no
    // region that passes the mean-distance test. A region below tau gives
    // its members back.
    bool grow_from(std::uint32_t seed) {
        grow_region(space_, tree_, params_, test_, seed, false, remaining_, scratch_, grown_);
        if (grown_.members.size() < params_.tau) {
            for (std::uint32_t m : grown_.members) remaining_.insert(m);
            return false;
        }
        if (params_.perform_cca) return keep_components();
        const bool passed = mean_distance_ok(pts_, grown_.members.data(), grown_.members.size(),
                                             grown_.centroid, grown_.normal, params_);
        regions_.push_back(grown_);
        return passed;
    }

    // Keeps each component of the grown region with at least tau members as
    // a region of its own, refit; the smaller ones give their members back.
    bool keep_components() {
        const auto parts = split_components(pts_, grown_.members, params_.epsilon, labels_);
        bool passed = false;
        for (std::size_t c = 0; c < parts.groups(); ++c) {
            if (parts.size(c) < params_.tau) {
                for (const std::uint32_t* m = parts.begin(c); m != parts.end(c); ++m)
                    remaining_.insert(*m);
                continue;
            }
            LocalRegion region;
            region.members.assign(parts.begin(c), parts.end(c));
            fit_plane(pts_, region.members.data(), region.members.size(), region.centroid,
                      region.normal);
            if (!passed)
                passed = mean_distance_ok(pts_, region.members.data(), region.members.size(),
                                          region.centroid, region.normal, params_);
            regions_.push_back(std::move(region));
        }
        return passed;
    }

    void print_attempt() const {
        std::ostringstream line;
        line << "Region attempts: failed=" << consecutive_failures_
             << "\trolling_fail_rate=" << window_.rate() << "/" << params_.failrate_threshold
             << "\tregions=" << regions_.size() << "\tremaining=" << remaining_count();
        cloud::console_line(line.str());
    }

    bool region_of_point(std::size_t g, std::size_t& r) const {
        const std::uint32_t q = space_.local(g);
        if (q == kNoIndex || region_of_[q] == kNoIndex) return false;
        r = region_of_[q];
        return true;
    }

    // The regions that the points of component `c` find within epsilon, each
    // once, in the order first found.
    void seen_regions(const std::uint32_t* first, const std::uint32_t* last, std::uint32_t c,
                      std::vector<std::uint32_t>& stamp, std::vector<std::uint32_t>& found) {
        found.clear();
        for (const std::uint32_t* p = first; p != last; ++p) {
            tree_.radius_search(pts_.points[*p].data(), params_.epsilon, scratch_.neighbors.list,
                                false, params_.search_radius_approx);
            for (const cloud::Neighbor& nb : scratch_.neighbors.list) {
                std::size_t r = 0;
                if (!region_of_point(nb.first, r) || stamp[r] == c) continue;
                stamp[r] = c;
                found.push_back(static_cast<std::uint32_t>(r));
            }
        }
    }

    // The candidate whose plane has the least mean distance from the points,
    // the first on ties; `mean` receives that distance.
    std::uint32_t closest_on_average(const std::uint32_t* first, const std::uint32_t* last,
                                     const std::vector<std::uint32_t>& candidates,
                                     float& mean) const {
        const auto count = static_cast<std::size_t>(last - first);
        std::uint32_t best = kNoIndex;
        for (std::uint32_t r : candidates) {
            const LocalRegion& region = regions_[r];
            const float m = mean_plane_distance(pts_, first, count, region.centroid, region.normal);
            if (best == kNoIndex || m < mean) {
                best = r;
                mean = m;
            }
        }
        return best;
    }

    void place(std::uint32_t p, std::uint32_t r) {
        regions_[r].members.push_back(p);
        region_of_[p] = r;
        remaining_.erase(p);
    }

    const cloud::PointCloud& cloud_;
    const cloud::PointCloudTree& tree_;
    const HaloSpace& space_;
    const cloud::PointCloud& pts_;  // the halo points by local id
    const SorvaneParams& params_;
    const RuntimeCallback& progress_;
    const PlaneTest test_;
    const float stop_rate_;

    IndexedSet remaining_;
    std::vector<std::uint32_t> held_back_;  // non-finite points, during the seed loop
    std::vector<LocalRegion> regions_;
    FailWindow window_;
    std::uint64_t attempts_ = 0;
    std::uint64_t consecutive_failures_ = 0;
    GrowScratch scratch_;
    LocalRegion grown_;
    std::vector<std::uint32_t> labels_;      // component labels, reused
    std::vector<std::uint32_t> region_of_;  // region of each local id, after index_members
};

}  // namespace

std::size_t next_refit_after(std::size_t next_refit, float multiplier) {
    const double product = static_cast<double>(next_refit) * static_cast<double>(multiplier);
    const double up = std::ceil(product);
    std::size_t scheduled;
    // A ceiling of -0 (a product in (-1, 0)) is in range and converts to 0.
    if (std::isnan(up) || up < 0.0 || up >= 18446744073709551616.0)
        scheduled = std::numeric_limits<std::size_t>::max();
    else
        scheduled = static_cast<std::size_t>(up);
    const std::size_t plus_one =
        next_refit == std::numeric_limits<std::size_t>::max() ? next_refit : next_refit + 1;
    return scheduled > plus_one ? scheduled : plus_one;
}

PlaneTest::PlaneTest(const SorvaneParams& params)
    : tol(params.epsilon * params.epsilon_multiplier),
      cos_alpha(std::cos(params.alpha)),
      max_dist(params.max_dist_from_cent),
      oriented(params.oriented_normals) {}

bool PlaneTest::fits(const cloud::Point3& c, const cloud::Point3& n, const cloud::Point3& p,
                     const cloud::Point3& m) const {
    const float dx = p[0] - c[0];
    const float dy = p[1] - c[1];
    const float dz = p[2] - c[2];
    const float dist = std::fabs(dx * n[0] + dy * n[1] + dz * n[2]);
    const float len = std::sqrt(dx * dx + dy * dy + dz * dz);
    const float r = len / max_dist;
    const float t = r > 1.0f ? 1.0f : (r < 0.0f ? 0.0f : r);
    const float threshold = (1.0f - cos_alpha) * t + cos_alpha;
    const float s = n[0] * m[0] + n[1] * m[1] + n[2] * m[2];
    const bool agree = oriented ? s > threshold : std::fabs(s) > threshold;
    return dist <= tol && agree;
}

ChunkResult grow_chunk_regions(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                               const std::unordered_set<std::size_t>& halo, SorvaneParams params,
                               const RuntimeCallback& progress, const ChunkNormals* chunk_normals) {
    const HaloSpace space(cloud, tree, halo, chunk_normals);
    ChunkGrowth growth(cloud, tree, space, params, progress);
    growth.seed_regions();
    growth.report(true);
    growth.index_members();
    growth.join_small_components();
    growth.join_single_points();
    return growth.result();
}

}  // namespace sorvane
