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
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <nanoflann.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/box_tree.h"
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
        struct {
            Visit& visit;
            void run(const Point3* p, const std::uint32_t* input, std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) visit(std::size_t{input[k]}, p[k]);
            }
            void hits(const Point3* p, const std::uint32_t* input, const std::uint32_t* h,
                      std::size_t n) {
                for (std::size_t k = 0; k < n; ++k) visit(std::size_t{input[h[k]]}, p[h[k]]);
            }
        } each{visit};
        for_each_run_within(query, bound, each);
    }

    // The same points, in the same order, a run of consecutive entries or
    // a leaf's hits at a time:
    //   visitor.run(points, inputs, n)               points[k], k < n
    //   visitor.hits(points, inputs, hits, n)        points[hits[k]], k < n
    // inputs[] holding the input index of each entry of points[]. Subtrees
    // outside the ball are passed over and those inside it taken whole
    // (common/box_tree.h gives the argument).
    template <class Visitor>
    void for_each_run_within(const float* query, float bound, Visitor& visitor) const {
        if (data_.count == 0 || !is_finite3(query) || !(bound > 0.0f)) return;
        if (bound > 3.4028235e38f) {  // +inf: the index's walk, which needs no proof
            auto hits = [&visitor](const Point3* p, const std::uint32_t* input,
                                   const std::uint32_t* h, std::size_t n) {
                visitor.hits(p, input, h, n);
            };
            walk(query, bound, [](const Node*) { return true; }, hits);
            return;
        }
        Runs<Visitor> runs{points_.data(), input_.data(), visitor};
        box_walk<true>(query, bound, runs);
        runs.flush();
    }

    // The points that for_each_within lists, in the same order: their
    // coordinates written to out[0], out[1], ..., and their number returned
    // (out may be left longer).
    std::size_t gather_within(const float* query, float bound, std::vector<Point3>& out) const;

    // The same points, gathered into `buf` and handed over in batches:
    // take(points, batch) each time `batch` of them are in hand, in order;
    // returns how many are left in buf[0 ..) at the end (fewer than batch),
    // and sets `total` to all of them.
    template <class Take>
    std::size_t gather_batches(const float* query, float bound, std::vector<Point3>& buf,
                               std::size_t batch, Take&& take, std::size_t& total) const {
        Batches<Take> out{{points_.data(), buf, 0}, batch, take, 0};
        if (!(bound <= 3.4028235e38f)) {  // +inf, and NaN, which finds nothing
            for_each_within(query, bound, [&out](std::size_t, const Point3& p) {
                *out.room() = p;
                ++out.n;
                out.pass_on();
            });
        } else if (data_.count > 0 && is_finite3(query) && bound > 0.0f) {
            box_walk<true>(query, bound, out);
        }
        total = out.passed + out.n;
        return out.n;
    }

    // How many points for_each_within lists.
    std::size_t count_within(const float* query, float bound) const {
        Count count;
        if (bound > 3.4028235e38f) {
            for_each_run_within(query, bound, count);
        } else if (data_.count > 0 && is_finite3(query) && bound > 0.0f) {
            box_walk<false>(query, bound, count);
        }
        return count.n;
    }

    // Bytes of the tables that for_each_run_within and count_within walk.
    std::size_t box_table_bytes() const {
        std::call_once(boxes_made_, [this] { build_boxes(); });
        return boxes_.capacity() * sizeof(BoxNode) + orders_.bytes() +
               small_units_.capacity() * sizeof(SmallUnit);
    }

    // Below about this many points found, the index's own walk (as
    // for_each_leaf_within takes it) is faster than the box walk.
    static constexpr std::size_t kBoxWalkMin = 512;

    // The same points, a leaf at a time, by the index's own walk, which
    // tests every point of every leaf it reaches: visit_hits(points, hits,
    // count) with points[hits[h]], h < count, the points found in one leaf.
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
        std::uint32_t hits[kLeafSize] = {};
        const std::size_t found = leaf_hits(p, count, q, bound, hits);
        if (found > 0) visit(p, input_.data() + first, hits, found);
    }

    // The points p[i], i < count, that pass the search's test, listed in
    // hits without branches; returns how many.
    static std::size_t leaf_hits(const Point3* p, std::size_t count, const float* q, float bound,
                                 std::uint32_t (&hits)[kLeafSize]) {
        std::size_t found = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const float dx = q[0] - p[i][0], dy = q[1] - p[i][1], dz = q[2] - p[i][2];
            hits[found] = static_cast<std::uint32_t>(i);
            found += (dx * dx + dy * dy) + dz * dz < bound;
        }
        return found;
    }

    // Slot ranges of points_ handed on to a visitor, consecutive ones
    // joined into one run.
    template <class Visitor>
    struct Runs {
        static constexpr bool kBulk = false;
        const Point3* pts;
        const std::uint32_t* input;
        Visitor& visitor;
        std::uint32_t first = 0, end = 0;

        void run(std::uint32_t f, std::uint32_t e) {
            if (f != end) {
                flush();
                first = f;
            }
            end = e;
        }
        void leaf(std::uint32_t f, std::uint32_t e) { run(f, e); }
        void hits(std::uint32_t f, const std::uint32_t* h, std::size_t n) {
            flush();
            visitor.hits(pts + f, input + f, h, n);
        }
        void flush() {
            if (end > first) visitor.run(pts + first, input + first, end - first);
            first = end;
        }
    };

    // Appends the points of each leaf or leaf hit list to `buf` from
    // buf[n] on, copying a whole leaf's worth at a time (points_ has a
    // leaf's worth of padding) so that a copy does not depend on its length.
    struct Gather {
        const Point3* pts;
        std::vector<Point3>& buf;
        std::size_t n;

        // Whole subtrees are copied with a cursor of the lister's own, into
        // room made for all their points at once.
        static constexpr bool kBulk = true;

        Point3* room(std::size_t count = 0) {
            if (buf.size() < n + count + kLeafSize) buf.resize(2 * (n + count + kLeafSize));
            return buf.data() + n;
        }
        void close(const Point3* to) { n = static_cast<std::size_t>(to - buf.data()); }
        // A leaf's points: one copy, whatever their number.
        void leaf(std::uint32_t f, std::uint32_t e) {
            std::memcpy(room(), pts + f, kLeafSize * sizeof(Point3));
            n += e - f;
        }
        void hits(std::uint32_t f, const std::uint32_t* h, std::size_t count) {
            Point3* to = room();
            for (std::size_t k = 0; k < kLeafSize; ++k) to[k] = pts[f + h[k]];
            n += count;
        }
    };

    // Gather, handing each full batch on to take().
    template <class Take>
    struct Batches : Gather {
        std::size_t batch;
        Take& take;
        std::size_t passed;

        void pass_on() {
            if (this->n < batch) return;
            std::size_t done = 0;
            for (; this->n - done >= batch; done += batch)
                take(static_cast<const Point3*>(this->buf.data() + done), batch);
            std::copy(this->buf.begin() + static_cast<std::ptrdiff_t>(done),
                      this->buf.begin() + static_cast<std::ptrdiff_t>(this->n), this->buf.begin());
            this->n -= done;
            passed += done;
        }
        void close(const Point3* to) {
            Gather::close(to);
            pass_on();
        }
        void leaf(std::uint32_t f, std::uint32_t e) {
            Gather::leaf(f, e);
            pass_on();
        }
        void hits(std::uint32_t f, const std::uint32_t* h, std::size_t count) {
            Gather::hits(f, h, count);
            pass_on();
        }
    };

    struct Count {
        static constexpr bool kBulk = false;
        std::size_t n = 0;
        void run(std::uint32_t f, std::uint32_t e) { n += e - f; }
        void leaf(std::uint32_t f, std::uint32_t e) { n += e - f; }
        void hits(std::uint32_t, const std::uint32_t*, std::size_t k) { n += k; }
        void run(const Point3*, const std::uint32_t*, std::size_t k) { n += k; }
        void hits(const Point3*, const std::uint32_t*, const std::uint32_t*, std::size_t k) { n += k; }
    };

    // A finite bound above 0. Ordered: the index's order, else any order.
    template <bool Ordered, class Out>
    void box_walk(const float* query, float bound, Out& out) const {
        std::call_once(boxes_made_, [this] { build_boxes(); });
        float dists[3] = {0.0f, 0.0f, 0.0f};
        const float start = initial_distance(query, dists);
        box_walk_from<Ordered>(0, query, bound, start, dists, out);
    }

    // The index's walk (visit_node) over boxes_, step for step, but for
    // the subtrees that the boxes decide.
    template <bool Ordered, class Out>
    void box_walk_from(std::uint32_t node, const float* q, float bound, float mindist,
                       const float dists[3], Out& out) const {
        struct Slot {
            std::uint32_t node;
            float mindist;
            float dists[3];
        };
        Slot stack[kStackDepth];
        int top = 0;
        stack[top++] = Slot{node, mindist, {dists[0], dists[1], dists[2]}};
        while (top > 0) {
            Slot at = stack[--top];
            for (;;) {
                const BoxNode& n = boxes_[at.node];
                float sq_far[3], near_sum;
                const float far_sum = box_offsets(n, q, sq_far, near_sum);
                if (!(near_sum < bound)) break;
                if (far_sum < bound) {
                    if (n.leaf()) {
                        out.leaf(n.first, n.end);
                        break;
                    }
                    if (takes_every_child(at.mindist, at.dists, sq_far, bound, height_)) {
                        if constexpr (Ordered) list_whole(at.node, q, out);
                        else out.run(n.first, n.end);
                        break;
                    }
                }
                if (n.leaf()) {
                    test_leaf(n, q, bound, out);
                    break;
                }
                if (top == kStackDepth) {
                    box_walk_from<Ordered>(at.node, q, bound, at.mindist, at.dists, out);
                    break;
                }
                const int axis = n.axis();
                const float low = q[axis] - n.divlow;
                const float high = q[axis] - n.divhigh;
                const bool first_low = low + high < 0.0f;
                const float cut = first_low ? high * high : low * low;
                Slot& far = stack[top];
                far.mindist = at.mindist + cut - at.dists[axis];
                if (far.mindist <= bound) {
                    far.node = first_low ? n.child2 : at.node + 1;
                    far.dists[0] = at.dists[0];
                    far.dists[1] = at.dists[1];
                    far.dists[2] = at.dists[2];
                    far.dists[axis] = cut;
                    ++top;
                }
                at.node = first_low ? at.node + 1 : n.child2;
            }
        }
    }

    // The point test's value at the box's farthest point (returned, with
    // the squared offsets per axis in sq_far) and at its nearest.
    static float box_offsets(const BoxNode& n, const float* q, float sq_far[3], float& near_sum) {
        float sq_near[3];
#if defined(__SSE2__)
        // The same lane by lane; lane 3 is not used.
        const __m128 qv = _mm_setr_ps(q[0], q[1], q[2], 0.0f);
        const __m128 dlo = _mm_sub_ps(qv, _mm_loadu_ps(n.lo));
        const __m128 dhi = _mm_sub_ps(qv, _mm_loadu_ps(n.hi));
        const __m128 zero = _mm_setzero_ps();
        const __m128 below = _mm_cmplt_ps(dlo, zero);
        const __m128 above = _mm_and_ps(_mm_cmpgt_ps(dhi, zero), dhi);
        const __m128 nearest = _mm_or_ps(_mm_and_ps(below, dlo), _mm_andnot_ps(below, above));
        float near4[4], far4[4];
        _mm_storeu_ps(near4, _mm_mul_ps(nearest, nearest));
        _mm_storeu_ps(far4, _mm_max_ps(_mm_mul_ps(dlo, dlo), _mm_mul_ps(dhi, dhi)));
        for (int a = 0; a < 3; ++a) {
            sq_near[a] = near4[a];
            sq_far[a] = far4[a];
        }
#else
        for (int a = 0; a < 3; ++a) {
            const float dlo = q[a] - n.lo[a];
            const float dhi = q[a] - n.hi[a];
            const float nearest = dlo < 0.0f ? dlo : (dhi > 0.0f ? dhi : 0.0f);
            sq_near[a] = nearest * nearest;
            const float lo2 = dlo * dlo, hi2 = dhi * dhi;
            sq_far[a] = lo2 > hi2 ? lo2 : hi2;
        }
#endif
        near_sum = (sq_near[0] + sq_near[1]) + sq_near[2];
        return (sq_far[0] + sq_far[1]) + sq_far[2];
    }

    template <class Out>
    void test_leaf(const BoxNode& leaf, const float* q, float bound, Out& out) const {
        std::uint32_t hits[kLeafSize] = {};
        const std::size_t found =
            leaf_hits(points_.data() + leaf.first, leaf.end - leaf.first, q, bound, hits);
        if (found > 0) out.hits(leaf.first, hits, found);
    }

    // Every point of the subtree at `node`, in the order the index's walk
    // takes its leaves when it takes them all: near child first. Runs of
    // units come from orders_ where the query allows.
    template <class Out>
    void list_whole(std::uint32_t node, const float* q, Out& out) const {
        std::uint32_t stack[kStackDepth];
        int top = 0;
        stack[top++] = node;
        while (top > 0) {
            std::uint32_t at = stack[--top];
            for (;;) {
                const BoxNode& n = boxes_[at];
                if (n.unit()) {
                    list_unit(n, at, q, out);
                    break;
                }
                const std::uint32_t u = orders_.number[at];
                const int order = orders_.order_for(u, n.upper_axes(), q);
                if (order >= 0) {
                    const std::uint32_t* unit =
                        orders_.units[order].data() + orders_.first[std::size_t{8} * u + order];
                    const std::uint32_t* end = unit + orders_.count[u];
                    if constexpr (Out::kBulk) {
                        out.close(copy_units(unit, end, q, out.room(n.end - n.first)));
                    } else {
                        for (; unit != end; ++unit) {
                            if (*unit & 1u) {
                                list_small(small_units_[*unit >> 1], q, out);
                            } else {
                                const BoxNode& leaf = boxes_[*unit >> 1];
                                out.leaf(leaf.first, leaf.end);
                            }
                        }
                    }
                    break;
                }
                const float v = q[n.axis()];
                const bool first_low = (v - n.divlow) + (v - n.divhigh) < 0.0f;
                const std::uint32_t near = first_low ? at + 1 : n.child2;
                const std::uint32_t far = first_low ? n.child2 : at + 1;
                if (top == kStackDepth) {
                    list_whole(near, q, out);
                    at = far;
                    continue;
                }
                stack[top++] = far;
                at = near;
            }
        }
    }

    // The points of units [unit, end) of an order, copied to `to` on,
    // a leaf's worth at a time; returns the end of those copied.
    Point3* copy_units(const std::uint32_t* unit, const std::uint32_t* end, const float* query,
                       Point3* to) const {
        const float q[3] = {query[0], query[1], query[2]};  // kept apart from the copies
        const Point3* pts = points_.data();
        for (; unit != end; ++unit) {
            if ((*unit & 1u) == 0) {
                const BoxNode& leaf = boxes_[*unit >> 1];
                std::memcpy(to, pts + leaf.first, kLeafSize * sizeof(Point3));
                to += leaf.end - leaf.first;
                continue;
            }
            const SmallUnit& u = small_units_[*unit >> 1];
            const std::uint32_t row = u.order[u.row(q)];
            for (std::uint32_t j = 0; j < kUnitLeaves; ++j) {
                const std::uint32_t k = row >> (2 * j) & 3u;
                std::memcpy(to, pts + u.first + u.start[k], kLeafSize * sizeof(Point3));
                to += u.start[k + 1] - u.start[k];
            }
        }
        return to;
    }

    // The leaves of a unit, near child first at each split.
    template <class Out>
    void list_unit(const BoxNode& unit, std::uint32_t at, const float* q, Out& out) const {
        if (unit.leaf()) {
            out.leaf(unit.first, unit.end);
            return;
        }
        const std::uint32_t number = orders_.number[at];
        if (number == UnitOrders::kNone) {  // within a larger unit: node by node
            const float v = q[unit.axis()];
            const bool first_low = (v - unit.divlow) + (v - unit.divhigh) < 0.0f;
            const std::uint32_t near = first_low ? at + 1 : unit.child2;
            const std::uint32_t far = first_low ? unit.child2 : at + 1;
            list_unit(boxes_[near], near, q, out);
            list_unit(boxes_[far], far, q, out);
            return;
        }
        list_small(small_units_[number], q, out);
    }

    template <class Out>
    static void list_small(const SmallUnit& u, const float* q, Out& out) {
        const std::uint32_t row = u.order[u.row(q)];
        for (std::uint32_t j = 0; j < kUnitLeaves; ++j) {
            const std::uint32_t k = row >> (2 * j) & 3u;
            out.leaf(u.first + u.start[k], u.first + u.start[k + 1]);
        }
    }

    void build_small_units() const;
    void build_unit_orders() const;
    void build_boxes() const;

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
    // The walk's tables, made on the first walk, which concurrent callers
    // wait for, and kept with the tree.
    mutable std::once_flag boxes_made_;
    mutable std::vector<BoxNode> boxes_;  // the index's nodes, depth first
    mutable UnitOrders orders_;
    mutable std::vector<SmallUnit> small_units_;
    mutable std::size_t height_ = 0;      // levels below the root
};

}  // namespace cloud
