#pragma once
// The growth passes shared by the chunk grower and the seeded grower.
// A Space maps the tree's point indices to dense local ids and gives each
// local id its point and normal; a Remaining set holds the local ids that
// may still be accepted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/grower.h"
#include "sorvane/neighbours.h"
#include "sorvane/region.h"

namespace sorvane {

constexpr std::uint32_t kNoIndex = std::numeric_limits<std::uint32_t>::max();

// Reused buffers of one thread's growth attempts over a space of `size` ids,
// with a dense pass stamp per id. A Scratch of grow_region provides the
// frontier, the next frontier, a search result, next_pass() and
// candidate(id, remaining): true when the id is met for the first time in
// the pass and is in the remaining set.
struct GrowScratch {
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> next;
    std::vector<std::uint32_t> seen;  // pass stamp per local id
    std::uint32_t pass = 0;
    SearchScratch neighbors;

    explicit GrowScratch(std::size_t size) : seen(size, 0) {}

    void next_pass() {
        if (++pass == 0) {
            std::fill(seen.begin(), seen.end(), 0);
            pass = 1;
        }
    }
    template <class Remaining>
    bool candidate(std::uint32_t id, const Remaining& remaining) {
        if (seen[id] == pass) return false;
        seen[id] = pass;
        return remaining.contains(id);
    }
};

// A region being grown: its current plane and its members (local ids).
struct GrowingRegion {
    cloud::Point3 centroid{0.0f, 0.0f, 0.0f};
    cloud::Point3 normal{0.0f, 0.0f, 1.0f};
    std::vector<std::uint32_t> members;
};

// Grows from `seed` (already out of `remaining`) until a pass accepts
// nothing. Each pass gathers the neighbours of the whole frontier and tests
// each candidate once against the plane of the pass; when the member count
// reaches the schedule the plane is refit and members that no longer fit go
// back to `remaining` (the seed too unless `keep_seed`).
template <class Space, class Remaining, class Scratch>
void grow_region(const Space& space, const cloud::PointCloudTree& tree,
                 const SorvaneParams& params, const PlaneTest& test, std::uint32_t seed,
                 bool keep_seed, Remaining& remaining, Scratch& scratch,
                 GrowingRegion& region) {
    const cloud::PointCloud& pts = space.points();
    region.centroid = pts.points[seed];
    region.normal = space.normal(seed);
    region.members.clear();
    region.members.push_back(seed);
    scratch.frontier.clear();
    scratch.frontier.push_back(seed);
    std::size_t next_refit = params.first_refit;

    while (!scratch.frontier.empty()) {
        scratch.next_pass();
        scratch.next.clear();
        for (std::uint32_t f : scratch.frontier) {
            for_each_neighbour(tree, pts.points[f], params, scratch.neighbors, [&](std::size_t g) {
                const std::uint32_t q = space.local(g);
                if (q == kNoIndex || !scratch.candidate(q, remaining)) return;
                if (test.fits(region.centroid, region.normal, pts.points[q], space.normal(q))) {
                    scratch.next.push_back(q);
                    region.members.push_back(q);
                    remaining.erase(q);
                }
            });
        }
        scratch.frontier.swap(scratch.next);

        if (region.members.size() >= next_refit) {
            next_refit = next_refit_after(next_refit, params.refit_multiplier);
            fit_plane(pts, region.members.data(), region.members.size(), region.centroid,
                      region.normal);
            std::size_t kept = 0;
            for (std::uint32_t m : region.members) {
                if ((keep_seed && m == seed) ||
                    test.fits(region.centroid, region.normal, pts.points[m], space.normal(m))) {
                    region.members[kept++] = m;
                } else {
                    remaining.insert(m);
                }
            }
            region.members.resize(kept);
        }
    }
}

}  // namespace sorvane
