/*
 * Wraps a nanoflann k-d tree over the finite points of a cloud. The constructor drops points with
 * a non-finite coordinate and builds the index. It then rewrites points_ and input_ into leaf slot
 * order, so slot k is points_[k] and input_[k] is its cloud index; every search result goes back
 * through input_. build_boxes lays out depth-first box nodes and ends by calling
 * build_unit_orders, which builds the small units and the per-order unit lists from those nodes.
 * leaf_ranks and leaf_numbers are each made once under call_once.
 */
#include "common/cloud_tree.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace cloud {

PointCloudTree::PointCloudTree(const PointCloud& cloud) {
    const std::size_t n = cloud.points.size();
    points_.reserve(n);
    input_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // input_ keeps each kept point's position in the cloud as a 32-bit index.
        if (!is_finite3(cloud.points[i].data())) continue;
        points_.push_back(cloud.points[i]);
        input_.push_back(static_cast<std::uint32_t>(i));
    }
    data_.pts = points_.data();
    data_.count = points_.size();
    total_ = n;
    nanoflann::KDTreeSingleIndexAdaptorParams params(kLeafSize, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1);
    // After construction, the index's vAcc_ lists, per leaf slot, a position in points_; the
    // nodes' ranges name slots.
    index_ = std::make_unique<Index>(3, data_, params);

    // Store the points in the order the leaves hold them and point the leaves
    // at the new places. The tree's nodes and every search stay as they were.
    std::vector<std::uint32_t>& slots = index_->vAcc_;
    std::vector<Point3> ordered(slots.size());
    std::vector<std::uint32_t> ordered_input(slots.size());
    // E.g. vAcc_ {2, 0, 1} gives ordered {p2, p0, p1} and vAcc_ becomes the identity, so a leaf's
    // slot range is also its range in points_.
    for (std::size_t k = 0; k < slots.size(); ++k) {
        ordered[k] = points_[slots[k]];
        ordered_input[k] = input_[slots[k]];
        slots[k] = static_cast<std::uint32_t>(k);
    }
    // The extra points are not counted in data_.count, so the index never sees them; they keep
    // reads of a full leaf from any slot inside the vector.
    ordered.resize(slots.size() + kLeafSize, Point3{0.0f, 0.0f, 0.0f});  // Gather copies a leaf's worth
    points_.swap(ordered);
    input_.swap(ordered_input);
    // The swap moved the storage, so the adaptor is pointed at it again.
    data_.pts = points_.data();
}

void PointCloudTree::build_boxes() const {
    // An empty tree has no root to walk, and boxes_ stays empty.
    if (data_.count == 0) return;
    // Depth first, first child first, so that a node's first child is the
    // next slot; the second child's slot is set when it is reached.
    struct Item {
        const Node* node;
        std::uint32_t parent;  // slot of the parent whose second child this is, or none
        std::size_t depth;
    };
    constexpr std::uint32_t kNone = UINT32_MAX;
    // child1 is pushed after child2, so it is popped first and lands in the next slot; child2 is
    // reached only after child1's whole subtree is laid out.
    std::vector<Item> pending{{index_->root_node_, kNone, 0}};
    while (!pending.empty()) {
        const Item item = pending.back();
        pending.pop_back();
        const auto slot = static_cast<std::uint32_t>(boxes_.size());
        if (item.parent != kNone) boxes_[item.parent].child2 = slot;
        BoxNode b{};
        const Node* node = item.node;
        if (node->child1 == nullptr && node->child2 == nullptr) {
            b.first = static_cast<std::uint32_t>(node->node_type.lr.left);
            b.end = static_cast<std::uint32_t>(node->node_type.lr.right);
            b.meta = 3u;
            // height_ is the greatest leaf depth, with the root at depth 0.
            if (item.depth > height_) height_ = item.depth;
        } else {
            b.divlow = node->node_type.sub.divlow;
            b.divhigh = node->node_type.sub.divhigh;
            b.meta = static_cast<std::uint32_t>(node->node_type.sub.divfeat);
            pending.push_back({node->child2, slot, item.depth + 1});
            pending.push_back({node->child1, kNone, item.depth + 1});
        }
        boxes_.push_back(b);
    }
    boxes_.shrink_to_fit();

    // Boxes and point ranges bottom up: children come after
    // their parent.
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<std::uint32_t> leaves(boxes_.size(), 1);
    // Children sit at higher slots than their parent, so this backward pass finishes both children
    // before the node.
    for (std::size_t s = boxes_.size(); s-- > 0;) {
        BoxNode& b = boxes_[s];
        if (b.leaf()) {
            b.meta |= 4u;
            for (int a = 0; a < 3; ++a) {
                b.lo[a] = inf;  // an empty leaf's box fails every test
                b.hi[a] = -inf;
            }
            for (std::uint32_t k = b.first; k < b.end; ++k)
                for (int a = 0; a < 3; ++a) {
                    if (points_[k][a] < b.lo[a]) b.lo[a] = points_[k][a];
                    if (points_[k][a] > b.hi[a]) b.hi[a] = points_[k][a];
                }
            continue;
        }
        const BoxNode& c1 = boxes_[s + 1];
        const BoxNode& c2 = boxes_[b.child2];
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = c1.lo[a] < c2.lo[a] ? c1.lo[a] : c2.lo[a];
            b.hi[a] = c1.hi[a] > c2.hi[a] ? c1.hi[a] : c2.hi[a];
        }
        // The two children's runs are taken to abut, the first child's first, so the parent covers
        // child1's first slot up to child2's end.
        b.first = c1.first;
        b.end = c2.end;
        leaves[s] = leaves[s + 1] + leaves[b.child2];
        // E.g. children of 2 and 3 leaves make 5, an upper node. Its split axis bit joins the
        // upper axes of any child that is not a unit, so an axis-1 split over an upper child
        // splitting axis 0 stores 0b011.
        if (leaves[s] <= kUnitLeaves) b.meta |= 4u;
        else b.meta |= ((1u << b.axis()) | (c1.unit() ? 0u : c1.upper_axes()) |
                        (c2.unit() ? 0u : c2.upper_axes())) << 3;
    }
    // Reads every box, flag and range, so it comes last.
    build_unit_orders();
}

void PointCloudTree::build_small_units() const {
    orders_.number.assign(boxes_.size(), UnitOrders::kNone);
    // The largest units: those met first going down from the root.
    std::vector<std::uint32_t> units, inner, leaves, pending{0};
    // A path stops at the first unit it meets, so only the largest units are found; lone leaves
    // among them get no number and are named by slot.
    while (!pending.empty()) {
        const std::uint32_t at = pending.back();
        pending.pop_back();
        if (boxes_[at].unit()) {
            if (!boxes_[at].leaf()) units.push_back(at);
            continue;
        }
        pending.push_back(boxes_[at].child2);
        pending.push_back(at + 1);
    }
    for (const std::uint32_t s : units) {
        orders_.number[s] = static_cast<std::uint32_t>(small_units_.size());
        SmallUnit u{};
        // Splits and leaves depth first, first child first.
        inner.clear();
        // Within a unit, splits go in preorder and leaves in slot order; with at most four leaves
        // there are at most three splits, as threshold and axis hold.
        leaves.clear();
        pending.assign(1, s);
        while (!pending.empty()) {
            const std::uint32_t at = pending.back();
            pending.pop_back();
            if (boxes_[at].leaf()) {
                leaves.push_back(at);
                continue;
            }
            inner.push_back(at);
            pending.push_back(boxes_[at].child2);
            pending.push_back(at + 1);
        }
        for (std::size_t k = 0; k < inner.size(); ++k) {
            u.threshold[k] = split_threshold(boxes_[inner[k]].divlow, boxes_[inner[k]].divhigh);
            u.axis[k] = static_cast<std::uint8_t>(boxes_[inner[k]].axis());
        }
        u.first = boxes_[s].first;
        // E.g. leaves starting at offsets 0, 10 and 25, with a unit end of 40, give start {0, 10,
        // 25, 40, 40}, so number 3 is an empty run.
        for (std::size_t k = 0; k <= kUnitLeaves; ++k)
            u.start[k] = static_cast<std::uint8_t>(
                (k < leaves.size() ? boxes_[leaves[k]].first : boxes_[s].end) - u.first);
        // Each row: the walk's leaf order when split k takes its low side
        // first exactly where bit k is set.
        for (std::uint32_t bits = 0; bits < (1u << (kUnitLeaves - 1)); ++bits) {
            // Bit k refers to inner[k]; in a unit with fewer than three splits, the unused bits
            // give repeated rows.
            std::size_t n = 0;
            std::uint32_t row = 0;
            pending.assign(1, s);
            while (!pending.empty()) {
                const std::uint32_t at = pending.back();
                pending.pop_back();
                if (boxes_[at].leaf()) {
                    const auto k = std::find(leaves.begin(), leaves.end(), at) - leaves.begin();
                    row |= static_cast<std::uint32_t>(k) << (2 * n++);
                    continue;
                }
                const auto k = std::find(inner.begin(), inner.end(), at) - inner.begin();
                // A set bit pushes child2 first, so the first child, the low side, pops first;
                // row() sets the same bit where q lies below that split's threshold.
                const bool low_first = (bits >> k & 1u) != 0;
                pending.push_back(low_first ? boxes_[at].child2 : at + 1);
                pending.push_back(low_first ? at + 1 : boxes_[at].child2);
            }
            // E.g. three leaves met in the order 2, 0, 1 give row 2 | 0 << 2 | 1 << 4 | 3 << 6,
            // the last number naming the empty run.
            for (; n < kUnitLeaves; ++n) row |= static_cast<std::uint32_t>(n) << (2 * n);  // empty
            u.order[bits] = static_cast<std::uint8_t>(row);
        }
        small_units_.push_back(u);
    }
    small_units_.shrink_to_fit();
}

void PointCloudTree::build_unit_orders() const {
    build_small_units();
    // A unit is named by twice its slot or number in a 32-bit word.
    if (boxes_.front().unit() || boxes_.size() > UINT32_MAX / 2) return;
    // Past that check the root is an upper node, so it gets upper number 0 below.
    UnitOrders& t = orders_;
    std::uint32_t uppers = 0;
    // number is shared: upper slots get upper-node numbers in slot order, while largest-unit slots
    // keep their small-unit numbers.
    for (std::size_t s = 0; s < boxes_.size(); ++s)
        if (!boxes_[s].unit()) t.number[s] = uppers++;
    t.first.resize(std::size_t{8} * uppers);
    t.count.resize(uppers);
    const float inf = std::numeric_limits<float>::infinity();
    t.least.assign(std::size_t{3} * uppers, inf);
    t.greatest.assign(std::size_t{3} * uppers, -inf);
    // Units and thresholds per upper node, bottom up.
    for (std::size_t s = boxes_.size(); s-- > 0;) {
        // Backward, so each upper child's count and threshold ranges are final before its parent
        // reads them.
        const BoxNode& b = boxes_[s];
        if (b.unit()) continue;
        const auto units = [&](std::size_t c) { return boxes_[c].unit() ? 1u : t.count[t.number[c]]; };
        const std::size_t u = t.number[s];
        t.count[u] = units(s + 1) + units(b.child2);
        // The node's own split sets its axis entry, then upper children widen the ranges; a unit
        // child adds nothing, since its splits are left to the query.
        const float own = split_threshold(b.divlow, b.divhigh);
        t.least[3 * u + b.axis()] = own;
        t.greatest[3 * u + b.axis()] = own;
        for (const std::size_t c : {s + 1, std::size_t{b.child2}}) {
            if (boxes_[c].unit()) continue;
            for (std::size_t a = 0; a < 3; ++a) {
                t.least[3 * u + a] = std::min(t.least[3 * u + a], t.least[3 * t.number[c] + a]);
                t.greatest[3 * u + a] = std::max(t.greatest[3 * u + a], t.greatest[3 * t.number[c] + a]);
            }
        }
    }
    std::vector<std::uint32_t> pending;
    // Bit a of the order sends each upper split on axis a to child2, its high side, first. The
    // walk is depth first, so each upper node's units form one run of count[u] entries from
    // first[8 u + order].
    for (std::uint32_t order = 0; order < 8; ++order) {
        std::vector<std::uint32_t>& list = t.units[order];
        list.reserve(t.count[0]);
        pending.assign(1, 0);
        while (!pending.empty()) {
            const std::uint32_t s = pending.back();
            pending.pop_back();
            const BoxNode& b = boxes_[s];
            if (b.unit()) {
                // Leaves are coded 2 s and small units 2 k + 1, so the low bit tells them apart.
                list.push_back(b.leaf() ? 2 * s : 2 * t.number[s] + 1);
                continue;
            }
            t.first[std::size_t{8} * t.number[s] + order] = static_cast<std::uint32_t>(list.size());
            const bool high_first = (order >> b.axis() & 1u) != 0;
            pending.push_back(high_first ? s + 1 : b.child2);
            pending.push_back(high_first ? b.child2 : s + 1);
        }
    }
}

float split_threshold(float divlow, float divhigh) {
    const auto low_first = [&](float v) { return (v - divlow) + (v - divhigh) < 0.0f; };
    // Floats in order as unsigned keys; bisect between two that fall on
    // either side: the split values where they do, else -inf and +inf.
    const auto key = [](float f) {
        // Negative floats get all bits inverted and others gain the sign bit, so key order is
        // float order: -0.0 maps to 0x7fffffff, just below +0.0 at 0x80000000.
        std::uint32_t b;
        std::memcpy(&b, &f, 4);
        return (b >> 31) != 0 ? ~b : b | 0x80000000u;
    };
    const auto value = [](std::uint32_t k) {
        const std::uint32_t b = (k >> 31) != 0 ? k & 0x7fffffffu : ~k;
        float f;
        std::memcpy(&f, &b, 4);
        return f;
    };
    const float inf = std::numeric_limits<float>::infinity();
    // Every later step keeps low_first true at lo and false at hi.
    std::uint32_t lo = key(-inf), hi = key(inf);  // low_first(lo), !low_first(hi)
    if (low_first(divlow) && !low_first(divhigh)) {  // as a split between two points has it
        lo = key(divlow);
        hi = key(divhigh);
        // The threshold lies a few floats from the midpoint: close in from
        // there in doubling steps.
        const std::uint32_t mid = key(divlow + (divhigh - divlow) * 0.5f);
        // E.g. divlow 1 and divhigh 3 give mid 2, where (2 - 1) + (2 - 3) = 0 is not below 0, so
        // hi moves to 2. The float below 2 sums to -2^-22, so lo moves there; the bisection then
        // has nothing left, and 2 is returned.
        if (mid > lo && mid < hi) {
            const bool below = low_first(value(mid));
            (below ? lo : hi) = mid;
            // Steps double from the midpoint until the test flips; if they run out first, lo and
            // hi still bracket the threshold.
            for (std::uint32_t step = 1; step < hi - lo; step *= 2) {
                const std::uint32_t next = below ? lo + step : hi - step;
                if (low_first(value(next)) != below) {
                    (below ? hi : lo) = next;
                    break;
                }
                (below ? lo : hi) = next;
            }
        }
    } else if (!low_first(-inf)) {
        // The test never falls as v grows, so failing at -inf means no query takes the low side
        // first.
        return -inf;
    }
    // hi ends as the least float for which the test fails.
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        if (low_first(value(mid))) lo = mid;
        else hi = mid;
    }
    return value(hi);
}

// Leaf slot order of the finite points, then the non-finite points in ascending cloud index: a
// permutation of all total_ points.
std::vector<std::uint32_t> PointCloudTree::leaf_order() const {
    std::vector<std::uint32_t> order(input_);
    order.reserve(total_);
    if (total_ > data_.count) {
        std::vector<bool> indexed(total_, false);
        for (const std::uint32_t i : input_) indexed[i] = true;
        for (std::uint32_t i = 0; i < total_; ++i)
            if (!indexed[i]) order.push_back(i);
    }
    return order;
}

const std::vector<std::uint32_t>& PointCloudTree::leaf_ranks() const {
    // ranks_ inverts leaf_order: input_ {2, 0} over three points gives order {2, 0, 1} and ranks
    // {1, 2, 0}.
    std::call_once(ranks_made_, [this] {
        const std::vector<std::uint32_t> order = leaf_order();
        ranks_.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) ranks_[order[k]] = static_cast<std::uint32_t>(k);
    });
    return ranks_;
}

std::size_t PointCloudTree::leaf_count() const {
    // Called for its effect, since leaf_count_ is set inside leaf_numbers' call_once.
    leaf_numbers();
    return leaf_count_;
}

const std::vector<std::uint32_t>& PointCloudTree::leaf_numbers() const {
    std::call_once(numbers_made_, [this] {
        // Leaves hold consecutive runs of points_, in leaf order.
        constexpr std::uint32_t kLeftOut = UINT32_MAX;
        std::vector<std::uint32_t> number(total_, kLeftOut);
        std::uint32_t leaves = 0;
        std::vector<const Node*> pending;
        // With an empty tree no leaf exists, so every point gets number 0 and the count is 0.
        if (data_.count > 0) pending.push_back(index_->root_node_);
        while (!pending.empty()) {
            const Node* node = pending.back();
            pending.pop_back();
            if (node->child1 != nullptr || node->child2 != nullptr) {
                pending.push_back(node->child2);
                pending.push_back(node->child1);
                continue;
            }
            // Slots equal positions in points_ since the constructor, so input_[k] gives the cloud
            // index of the point in slot k.
            for (std::size_t k = node->node_type.lr.left; k < node->node_type.lr.right; ++k)
                number[input_[k]] = leaves;
            ++leaves;
        }
        // Points left out of the index share the number one past the last leaf.
        for (std::uint32_t& n : number)
            if (n == kLeftOut) n = leaves;
        leaf_count_ = leaves;
        leaf_numbers_.swap(number);
    });
    return leaf_numbers_;
}

// Sums squared offsets from the root box on axes where the query lies outside it; e.g. root x
// range [0, 10] and query x = -2 add 4. An axis where the query lies inside, or is NaN, leaves
// dists[axis] as the caller set it and adds nothing.
float PointCloudTree::initial_distance(const float* query, float dists[3]) const {
    float dist = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        const auto& range = index_->root_bbox_[axis];
        if (query[axis] < range.low) {
            const float t = query[axis] - range.low;
            dists[axis] = t * t;
            dist += dists[axis];
        }
        if (query[axis] > range.high) {
            const float t = query[axis] - range.high;
            dists[axis] = t * t;
            dist += dists[axis];
        }
    }
    return dist;
}

bool PointCloudTree::radius_search(const float* query, float bound, NeighborList& out,
                                   bool sorted, float eps) const {
    nanoflann::RadiusResultSet<float, std::size_t> result(bound, out);
    if (data_.count == 0) return false;
    // A non-finite query reports success without searching.
    if (!is_finite3(query)) return true;
    index_->findNeighbors(result, query, nanoflann::SearchParameters(eps, sorted));
    // Results name slots, which input_ turns into cloud indices.
    for (Neighbor& item : out) item.first = input_[item.first];
    return true;
}

std::size_t PointCloudTree::gather_within(const float* query, float bound,
                                          std::vector<Point3>& out) const {
    if (!(bound <= 3.4028235e38f)) {  // +inf, and NaN, which finds nothing
        // An unbounded ball takes each point through for_each_within; only this path clears out.
        out.clear();
        for_each_within(query, bound, [&out](std::size_t, const Point3& p) { out.push_back(p); });
        return out.size();
    }
    // A bound at or below 0 admits nothing, since squared distances are never below 0; these
    // returns leave out as it was.
    if (data_.count == 0 || !is_finite3(query) || !(bound > 0.0f)) return 0;
    Gather gather{points_.data(), out, 0};
    box_walk<true>(query, bound, gather);
    return gather.n;
}

std::size_t PointCloudTree::knn_search(const float* query, std::size_t k, std::uint32_t* indices,
                                       float* sq_dists) const {
    if (data_.count == 0 || k == 0 || !is_finite3(query)) return 0;
    const std::size_t found = index_->knnSearch(query, k, indices, sq_dists);
    // At most k neighbours come back, mapped through input_ like radius results.
    for (std::size_t i = 0; i < found; ++i) indices[i] = input_[indices[i]];
    return found;
}

}  // namespace cloud
