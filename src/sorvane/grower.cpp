#include "sorvane/grower.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

#include "sorvane/components.h"
#include "sorvane/growth.h"

namespace sorvane {

namespace {

// Open-addressing map from point indices of the cloud to local ids 0..n-1,
// key and value side by side so that a lookup reads one place.
class LocalIndex {
public:
    LocalIndex() = default;
    // Indices past the 32-bit range, which no tree holds, are left out.
    explicit LocalIndex(const std::vector<std::size_t>& globals) {
        std::size_t size = 16;
        while (size < 2 * globals.size()) size <<= 1;
        mask_ = size - 1;
        slots_.assign(size, Slot{kFree, kNoIndex});
        for (std::size_t l = 0; l < globals.size(); ++l) {
            if (globals[l] >= kFree) continue;
            const auto g = static_cast<std::uint32_t>(globals[l]);
            std::size_t s = slot(g);
            while (slots_[s].key != kFree && slots_[s].key != g) s = (s + 1) & mask_;
            slots_[s] = Slot{g, static_cast<std::uint32_t>(l)};
        }
    }

    std::uint32_t find(std::size_t g) const {
        if (slots_.empty() || g >= kFree) return kNoIndex;
        for (std::size_t s = slot(g);; s = (s + 1) & mask_) {
            if (slots_[s].key == g) return slots_[s].value;
            if (slots_[s].key == kFree) return kNoIndex;
        }
    }

private:
    struct Slot {
        std::uint32_t key;
        std::uint32_t value;
    };
    static constexpr std::uint32_t kFree = std::numeric_limits<std::uint32_t>::max();
    std::size_t slot(std::size_t g) const {
        std::uint64_t h = static_cast<std::uint64_t>(g) * 0x9e3779b97f4a7c15ULL;
        return static_cast<std::size_t>(h ^ (h >> 29)) & mask_;
    }
    std::size_t mask_ = 0;
    std::vector<Slot> slots_;
};

// The halo as a dense local space. Local ids follow the tree's leaf order,
// so that the neighbours of a point have nearby ids and the per-id arrays
// are read close together; `halo_order` lists the ids in the iteration
// order of the halo set, the order in which the remaining set is filled.
// Nothing else depends on the numbering.
struct HaloSpace {
    std::shared_ptr<const std::vector<std::uint32_t>> ranks;  // held while growing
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
            if (!halo.empty()) ranks = leaf_ranks(cloud, tree);
            own_globals = halo.empty() ? std::vector<std::size_t>() : in_leaf_order(halo, *ranks);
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

// Groups the listed local ids by component, in component order.
std::vector<std::vector<std::uint32_t>> split_components(const cloud::PointCloud& pts,
                                                         const std::vector<std::uint32_t>& ids,
                                                         float epsilon,
                                                         std::vector<std::uint32_t>& labels) {
    const std::size_t groups = connected_components(pts, ids.data(), ids.size(), epsilon, labels);
    std::vector<std::size_t> sizes(groups, 0);
    for (std::uint32_t c : labels) ++sizes[c];
    std::vector<std::vector<std::uint32_t>> parts(groups);
    for (std::size_t g = 0; g < groups; ++g) parts[g].reserve(sizes[g]);
    for (std::size_t k = 0; k < ids.size(); ++k) parts[labels[k]].push_back(ids[k]);
    return parts;
}

float floor_1e8(float v) { return v > 1e-8f ? v : 1e-8f; }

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
    const cloud::PointCloud& pts = space.copy;
    const std::size_t n = space.size();
    const PlaneTest test(params);
    const float tol = test.tol;
    // A NaN threshold would never stop the loop; it stops like the highest one.
    const float stop_rate =
        std::isnan(params.failrate_threshold) ? 0.999f : params.failrate_threshold;

    IndexedSet remaining(n);
    for (std::uint32_t l : space.halo_order) remaining.insert(l);
    std::vector<LocalRegion> regions;
    FailWindow window(params.failrate_window);
    std::uint64_t attempts = 0;
    std::uint64_t consecutive_failures = 0;
    GrowScratch scratch(n);
    LocalRegion grown;
    std::vector<std::uint32_t> labels;

    auto report = [&](bool is_final) {
        if (!progress) return;
        SorvaneRuntime rt;
        rt.attempts = attempts;
        rt.consecutive_failures = consecutive_failures;
        rt.fail_rate = window.rate();
        rt.fail_threshold = params.failrate_threshold;
        rt.remaining = remaining.size();
        rt.regions = regions.size();
        rt.is_final = is_final;
        progress(rt);
    };

    // C. Seed loop.
    while (!remaining.empty()) {
        if (window.filled() >= window.width && window.rate() >= stop_rate) break;
        // A window too long to fill stops the loop after a bounded run of failures.
        if (consecutive_failures >= 4 * n + 64) break;
        const std::uint32_t seed = random_element(remaining);
        remaining.erase(seed);
        ++attempts;
        bool failed = true;
        const bool gated =
            seed_passes_gating(space.globals()[seed], cloud, tree, params, scratch.neighbors);
        if (gated) {
            grow_region(space, tree, params, test, seed, false, remaining, scratch, grown);
            if (grown.members.size() < params.tau) {
                for (std::uint32_t m : grown.members) remaining.insert(m);
            } else if (params.perform_cca) {
                auto parts = split_components(pts, grown.members, params.epsilon, labels);
                bool success = false;
                for (auto& part : parts) {
                    if (part.size() < params.tau) {
                        for (std::uint32_t m : part) remaining.insert(m);
                        continue;
                    }
                    LocalRegion region;
                    region.members = std::move(part);
                    fit_plane(pts, region.members.data(), region.members.size(), region.centroid,
                              region.normal);
                    if (!success)
                        success = mean_distance_ok(pts, region.members.data(),
                                                   region.members.size(), region.centroid,
                                                   region.normal, params);
                    regions.push_back(std::move(region));
                }
                failed = !success;
            } else {
                failed = !mean_distance_ok(pts, grown.members.data(), grown.members.size(),
                                           grown.centroid, grown.normal, params);
                regions.push_back(grown);
            }
        }
        consecutive_failures = failed ? consecutive_failures + 1 : 0;
        window.push(failed ? 1 : 0);
        report(false);
        if (gated && params.verbose) {
            std::ostringstream line;
            line << "Region attempts: failed=" << consecutive_failures
                 << "\trolling_fail_rate=" << window.rate() << "/" << params.failrate_threshold
                 << "\tregions=" << regions.size() << "\tremaining=" << remaining.size() << "\n";
            std::cout << line.str() << std::flush;
        }
    }

    // D.
    report(true);

    // E. Region of every member.
    std::vector<std::uint32_t> region_of(n, kNoIndex);
    for (std::size_t r = 0; r < regions.size(); ++r)
        for (std::uint32_t m : regions[r].members) region_of[m] = static_cast<std::uint32_t>(r);

    // F. Small leftover components join the region whose plane fits them best.
    if (!remaining.empty() && !regions.empty()) {
        const std::vector<std::uint32_t> left = remaining.items();
        auto parts = split_components(pts, left, params.epsilon, labels);
        std::vector<std::uint32_t> stamp(regions.size(), kNoIndex);
        std::vector<std::uint8_t> marked(regions.size(), 0);
        std::vector<std::uint32_t> candidates;
        for (std::size_t c = 0; c < parts.size(); ++c) {
            const auto& part = parts[c];
            if (part.size() >= params.tau) continue;
            candidates.clear();
            for (std::uint32_t p : part) {
                tree.radius_search(pts.points[p].data(), params.epsilon, scratch.neighbors, false,
                                   params.search_radius_approx);
                for (const cloud::Neighbor& nb : scratch.neighbors) {
                    const std::uint32_t q = space.local(nb.first);
                    if (q == kNoIndex || region_of[q] == kNoIndex) continue;
                    const std::uint32_t r = region_of[q];
                    if (stamp[r] == static_cast<std::uint32_t>(c)) continue;
                    stamp[r] = static_cast<std::uint32_t>(c);
                    candidates.push_back(r);
                }
            }
            if (candidates.empty()) continue;
            const float k = static_cast<float>(part.size());
            std::uint32_t best = kNoIndex;
            float best_mean = 0.0f;
            for (std::uint32_t r : candidates) {
                float sum = 0.0f;
                for (std::uint32_t p : part)
                    sum += plane_distance(regions[r].centroid, regions[r].normal, pts.points[p]);
                const float mean = sum / k;
                if (best == kNoIndex || mean < best_mean) {
                    best = r;
                    best_mean = mean;
                }
            }
            if (best_mean <= tol) {
                for (std::uint32_t p : part) {
                    regions[best].members.push_back(p);
                    region_of[p] = best;
                    remaining.erase(p);
                }
                marked[best] = 1;
            }
        }
        for (std::size_t r = 0; r < regions.size(); ++r)
            if (marked[r])
                fit_plane(pts, regions[r].members.data(), regions[r].members.size(),
                          regions[r].centroid, regions[r].normal);
    }

    // G. Single leftover points join the region of their best-scoring neighbour.
    if (!remaining.empty()) {
        const float e = floor_1e8(params.epsilon);
        const float t = floor_1e8(tol);
        const std::vector<std::uint32_t> left = remaining.items();
        for (std::uint32_t p : left) {
            tree.radius_search(pts.points[p].data(), params.epsilon, scratch.neighbors, true,
                               params.search_radius_approx);
            std::uint32_t best = kNoIndex;
            float best_score = 0.0f;
            float best_pd = 0.0f;
            for (const cloud::Neighbor& nb : scratch.neighbors) {
                const std::uint32_t q = space.local(nb.first);
                if (q == kNoIndex || region_of[q] == kNoIndex) continue;
                const std::uint32_t r = region_of[q];
                const float pd = plane_distance(regions[r].centroid, regions[r].normal, pts.points[p]);
                const float score = nb.second / e + pd / t;
                if (best == kNoIndex || score < best_score) {
                    best = r;
                    best_score = score;
                    best_pd = pd;
                }
            }
            if (best != kNoIndex && best_pd < tol) {
                regions[best].members.push_back(p);
                region_of[p] = best;
                remaining.erase(p);
            }
        }
    }

    // H. Back to point indices of the cloud.
    ChunkResult result;
    result.regions.resize(regions.size());
    std::size_t assigned = 0;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        Region& out = result.regions[r];
        out.centroid = regions[r].centroid;
        out.normal = regions[r].normal;
        out.members.reserve(regions[r].members.size());
        for (std::uint32_t m : regions[r].members) out.members.insert(space.globals()[m]);
        assigned += regions[r].members.size();
    }
    result.point_region.reserve(assigned);
    for (std::size_t r = 0; r < regions.size(); ++r)
        for (std::uint32_t m : regions[r].members) result.point_region.emplace(space.globals()[m], r);
    result.unassigned.reserve(remaining.size());
    for (std::uint32_t l : remaining.items()) result.unassigned.insert(space.globals()[l]);
    return result;
}

}  // namespace sorvane
