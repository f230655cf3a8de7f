#pragma once
// KD-tree over a PointCloud. Points with a NaN or infinite coordinate are
// left out of the index (NaN corrupts its build, and infinities of both signs
// on one axis make NaN split values). Such a point lies at a NaN or infinite
// distance from every point, so it is never found and a query at it finds
// nothing either way. Every result carries input indices.
//
// The tree keeps its own copy of the indexed points, stored in leaf order,
// so that a search reads the points of a leaf from consecutive memory
// whatever the row order of the cloud.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <nanoflann.hpp>

#include "common/point_cloud.h"

namespace cloud {

using Neighbor = nanoflann::ResultItem<std::size_t, float>;
using NeighborList = std::vector<Neighbor>;

// Dataset seen by the index: the tree's own copy of the points.
struct TreeDataset {
    const Point3* pts = nullptr;
    std::size_t count = 0;

    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return pts[i][d]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

class PointCloudTree {
public:
    using Metric = nanoflann::L2_Simple_Adaptor<float, TreeDataset, float, std::size_t>;
    using Index = nanoflann::KDTreeSingleIndexAdaptor<Metric, TreeDataset, 3, std::uint32_t>;

    // Builds at once on the calling thread (leaf size 10) over a copy of the
    // cloud's finite points; the cloud may change or go afterwards.
    explicit PointCloudTree(const PointCloud& cloud);

    // The points indexed: those whose three coordinates are finite.
    std::size_t indexed_count() const { return data_.count; }

    // Every point whose squared distance to `query` is strictly below
    // `bound` (itself squared), in the tree's traversal order unless sorted.
    // Clears `out`. False on an empty index.
    bool radius_search(const float* query, float bound, NeighborList& out,
                       bool sorted = false, float eps = 0.0f) const;

    // Calls visit(input index, point) for the points that radius_search
    // would list, in the same order, without listing them.
    template <class Visit>
    void for_each_within(const float* query, float bound, Visit&& visit) const {
        if (data_.count == 0 || !is_finite3(query)) return;
        auto each = each_hit(visit);
        walk(query, bound, [](const Node*) { return true; }, each);
    }

    // The same points, a leaf at a time: visit_hits(points, hits, count)
    // with points[hits[h]], h < count, the points found in one leaf, in order.
    template <class VisitHits>
    void for_each_leaf_within(const float* query, float bound, VisitHits&& visit_hits) const {
        if (data_.count == 0 || !is_finite3(query)) return;
        auto hits = [&visit_hits](const Point3* p, const std::uint32_t*, const std::uint32_t* h,
                                  std::size_t n) { visit_hits(p, h, n); };
        walk(query, bound, [](const Node*) { return true; }, hits);
    }

    // The same, but passing over each leaf for which wanted(leaf number) is
    // false: for a caller that knows such a leaf holds nothing it wants.
    template <class Wanted, class Visit>
    void for_each_within(const float* query, float bound, Wanted&& wanted, Visit&& visit) const {
        if (data_.count == 0 || !is_finite3(query)) return;
        const std::uint32_t* number = leaf_numbers().data();
        const auto take = [&](const Node* leaf) {
            const std::size_t first = leaf->node_type.lr.left;
            return first < leaf->node_type.lr.right && wanted(number[input_[first]]);
        };
        auto each = each_hit(visit);
        walk(query, bound, take, each);
    }

    // The leaves numbered 0 .. leaf_count() - 1 in leaf order.
    std::size_t leaf_count() const;

    // number[i] = the leaf number of input index i, leaf_count() for a
    // left-out point; made on the first call and kept, as leaf_ranks().
    const std::vector<std::uint32_t>& leaf_numbers() const;

    // Up to k nearest points, ascending by squared distance; returns how many.
    std::size_t knn_search(const float* query, std::size_t k, std::uint32_t* indices,
                           float* sq_dists) const;

    // Every input index once: the indexed points in the tree's leaf order,
    // then the left-out ones ascending. Searches issued in this order touch
    // neighbouring tree nodes one after another.
    std::vector<std::uint32_t> leaf_order() const;

    // rank[i] = position of input index i in leaf_order(); made on the first
    // call, which concurrent callers wait for, and kept with the tree.
    const std::vector<std::uint32_t>& leaf_ranks() const;

private:
    using Node = Index::Node;

    // A leaf's hits, as visit_leaf hands them over, one point at a time.
    template <class Visit>
    static auto each_hit(Visit& visit) {
        return [&visit](const Point3* p, const std::uint32_t* input, const std::uint32_t* hits,
                        std::size_t n) {
            for (std::size_t h = 0; h < n; ++h) visit(std::size_t{input[hits[h]]}, p[hits[h]]);
        };
    }

    // The index's own radius search, step for step, so that points come in
    // its order; a leaf's points lie side by side in points_.
    float initial_distance(const float* query, float dists[3]) const;

    template <class Take, class Visit>
    void walk(const float* query, float bound, const Take& take, Visit& visit) const {
        float dists[3] = {0.0f, 0.0f, 0.0f};
        const float start = initial_distance(query, dists);
        visit_node(index_->root_node_, query, bound, start, dists, take, visit);
    }

    // A subtree still to visit, with the search state it is entered with.
    struct Pending {
        const Node* node;
        float mindist;
        float dists[3];
    };
    static constexpr int kStackDepth = 64;
    static constexpr std::size_t kLeafSize = 10;

    // Depth first, the query's side of each split first; the far side is
    // kept on a stack and taken after the near side is done.
    // take(leaf) false passes over the leaf.
    template <class Take, class Visit>
    void visit_node(const Node* node, const float* q, float bound, float mindist, float dists[3],
                    const Take& take, Visit& visit) const {
        Pending stack[kStackDepth];
        int top = 0;
        stack[top++] = Pending{node, mindist, {dists[0], dists[1], dists[2]}};
        while (top > 0) {
            Pending at = stack[--top];
            while (at.node->child1 != nullptr || at.node->child2 != nullptr) {
                if (top == kStackDepth) {
                    // A tree this deep (points spread over many binades) goes
                    // on by recursion, in the same order.
                    visit_node(at.node, q, bound, at.mindist, at.dists, take, visit);
                    break;
                }
                const int axis = at.node->node_type.sub.divfeat;
                const float low = q[axis] - at.node->node_type.sub.divlow;
                const float high = q[axis] - at.node->node_type.sub.divhigh;
                const bool first_low = low + high < 0.0f;
                const float cut = first_low ? high * high : low * low;
                Pending& far = stack[top];
                far.mindist = at.mindist + cut - at.dists[axis];
                if (far.mindist <= bound) {
                    far.node = first_low ? at.node->child2 : at.node->child1;
                    far.dists[0] = at.dists[0];
                    far.dists[1] = at.dists[1];
                    far.dists[2] = at.dists[2];
                    far.dists[axis] = cut;
                    ++top;
                }
                at.node = first_low ? at.node->child1 : at.node->child2;
            }
            if (at.node->child1 != nullptr || at.node->child2 != nullptr) continue;
            if (take(at.node)) visit_leaf(at.node, q, bound, visit);
        }
    }

    // A leaf holds at most kLeafSize points. Its hits are listed first,
    // without branches, and handed over together.
    template <class Visit>
    void visit_leaf(const Node* leaf, const float* q, float bound, Visit& visit) const {
        const std::size_t first = leaf->node_type.lr.left;
        const std::size_t count = leaf->node_type.lr.right - first;
        const Point3* p = points_.data() + first;
        std::uint32_t hits[kLeafSize];
        std::size_t found = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const float dx = q[0] - p[i][0], dy = q[1] - p[i][1], dz = q[2] - p[i][2];
            hits[found] = static_cast<std::uint32_t>(i);
            found += (dx * dx + dy * dy) + dz * dz < bound;
        }
        if (found > 0) visit(p, input_.data() + first, hits, found);
    }

    std::vector<Point3> points_;        // indexed points, in leaf order
    std::vector<std::uint32_t> input_;  // input index of each entry of points_
    TreeDataset data_;
    std::size_t total_ = 0;  // input points, indexed or not
    std::unique_ptr<Index> index_;
    mutable std::once_flag ranks_made_;
    mutable std::vector<std::uint32_t> ranks_;
    mutable std::size_t leaf_count_ = 0;
    mutable std::once_flag numbers_made_;
    mutable std::vector<std::uint32_t> leaf_numbers_;
};

}  // namespace cloud
