#pragma once
// Radius searches at the epsilon bound for the normals, the seed test and the
// growth. An exact search (search_radius_approx 0) may take one of the
// tree's walks, which hand over the points of radius_search in its order
// without listing them; an approximate one keeps radius_search, whose
// pruning the walks do not follow. The box walk pays only for large
// neighbourhoods (PointCloudTree::kBoxWalkMin points and more): a search
// takes it where the previous search with the same scratch found that many.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "common/scatter.h"
#include "sorvane/params.h"

namespace sorvane {

// Buffers of the searches, reused from one to the next.
struct SearchScratch {
    cloud::NeighborList list;           // radius_search's result
    std::vector<cloud::Point3> points;  // coordinates the box walk gathers
    std::vector<std::uint32_t> inputs;  // input indices the box walk lists
    std::size_t last = 0;               // points the previous search found

    bool box_walk() const { return last >= cloud::PointCloudTree::kBoxWalkMin; }
};

inline bool exact_search(const SorvaneParams& params) {
    return params.search_radius_approx == 0.0f;
}

// Adds to s the offsets from `query` of the points within `bound` of it, in
// radius_search's order, as an exact search finds them: by the box walk, or
// else a leaf at a time by the index's own walk, with no list either way.
inline void add_neighbour_offsets(const cloud::PointCloudTree& tree, const cloud::Point3& query,
                                  float bound, SearchScratch& scratch, cloud::Scatter& s) {
    if (scratch.box_walk()) {
        const std::size_t count = tree.gather_within(query.data(), bound, scratch.points);
        s.add_run(scratch.points.data(), count, query);
        scratch.last = count;
        return;
    }
    const std::uint64_t before = s.count();
    const auto add_leaf = [&](const cloud::Point3* p, const std::uint32_t* hits, std::size_t n) {
        s.add_each(n, [&](std::size_t h) -> const cloud::Point3& { return p[hits[h]]; }, query);
    };
    tree.for_each_leaf_within(query.data(), bound, add_leaf);
    scratch.last = static_cast<std::size_t>(s.count() - before);
}

// Appends the input indices of the points that the box walk hands over.
struct CollectInputs {
    std::vector<std::uint32_t>& out;

    void run(const cloud::Point3*, const std::uint32_t* inputs, std::size_t n) {
        out.insert(out.end(), inputs, inputs + n);
    }
    void hits(const cloud::Point3*, const std::uint32_t* inputs, const std::uint32_t* hits,
              std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) out.push_back(inputs[hits[k]]);
    }
};

// Calls visit(input index) for each point within epsilon of `query`, in
// radius_search's order. The box walk lists the indices first and visits
// them once it is done, which keeps its loop tight. Smaller neighbourhoods
// keep radius_search: the index's own walk gives input indices only through
// the tree's leaf numbers, whose making slows a first small growth more
// than the walk saves.
template <class Visit>
void for_each_neighbour(const cloud::PointCloudTree& tree, const cloud::Point3& query,
                        const SorvaneParams& params, SearchScratch& scratch, Visit&& visit) {
    if (exact_search(params) && scratch.box_walk()) {
        scratch.inputs.clear();
        CollectInputs collect{scratch.inputs};
        tree.for_each_run_within(query.data(), params.epsilon, collect);
        scratch.last = scratch.inputs.size();
        for (std::uint32_t i : scratch.inputs) visit(std::size_t{i});
        return;
    }
    tree.radius_search(query.data(), params.epsilon, scratch.list, false,
                       params.search_radius_approx);
    scratch.last = scratch.list.size();
    for (const cloud::Neighbor& nb : scratch.list) visit(nb.first);
}

}  // namespace sorvane
