#pragma once
// How a single leftover point chooses among the regions of its neighbours:
// by the score squared distance / max(epsilon, 1e-8) + plane distance /
// max(tol, 1e-8), the least winning and the first met on ties.

#include <cstddef>

#include "common/cloud_tree.h"
#include "common/float_floor.h"

namespace sorvane {

struct LeftoverScore {
    float e;  // epsilon, floored
    float t;  // plane tolerance, floored

    LeftoverScore(float epsilon, float tol)
        : e(cloud::floor_1e8(epsilon)), t(cloud::floor_1e8(tol)) {}

    float operator()(float sq_dist, float plane) const { return sq_dist / e + plane / t; }
};

struct BestRegion {
    bool found = false;
    std::size_t region = 0;
    float plane = 0.0f;  // the point's distance from that region's plane
};

// Over the neighbours in search order: region_of(index, r) says whether the
// neighbour lies in a region and sets r to it; plane_of(r) is the point's
// distance from the plane of region r.
template <class RegionOf, class PlaneOf>
BestRegion best_neighbour_region(const cloud::NeighborList& neighbours, const LeftoverScore& score,
                                 RegionOf&& region_of, PlaneOf&& plane_of) {
    BestRegion best;
    float best_score = 0.0f;
    for (const cloud::Neighbor& nb : neighbours) {
        std::size_t r = 0;
        if (!region_of(nb.first, r)) continue;
        const float plane = plane_of(r);
        const float s = score(nb.second, plane);
        if (!best.found || s < best_score) {
            best = BestRegion{true, r, plane};
            best_score = s;
        }
    }
    return best;
}

}  // namespace sorvane
