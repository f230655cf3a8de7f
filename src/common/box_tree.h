#pragma once
// The index's nodes again, each with the tight box of its points, laid out
// depth first (a node's first child is the next slot), for radius walks that
// report the points of the index's own walk in its order while passing over
// subtrees that lie outside the ball and taking those inside it whole.
//
// Why a box decides for all of its points: the walk keeps a point p when
// (dx*dx + dy*dy) + dz*dz < bound, d = q - p rounded per axis. Rounding is
// monotone, so over p in [lo, hi] each |dx| lies between the rounded offsets
// of q from the nearest and the farthest side of the box, and so do the
// squares and the sums. A box whose nearest value fails the test holds no
// point that passes; one whose farthest value passes holds no point that
// fails.
//
// Why a subtree inside the ball can be listed without its nodes: the walk
// goes to the far child of a split only while its running distance,
// m' = (m + cut) - dists[axis] rounded twice, is <= bound. Inside a subtree
// entered with (m, dists), every dists[a] is the one it was entered with or
// a cut to a point of the box, so their exact sum S stays below
// A = sum over a of max(dists[a], far[a]), far[a] the farthest side's square
// offset. Let e = m - S. With u = 2^-24 and eta = 2^-149 (rounding of
// subnormal results), one step gives |e'| <= (1 + 3u)|e| + 4u A + 3 eta,
// since |m + cut| <= 2A + |e| and |m' - S'| is two roundings of values below
// that. After h steps, with 3uh <= 1,
//   |e_h| <= (1 + 6uh) (|e_0| + h (4u A + 3 eta)),
// so every far child is taken while A + |e_h| <= bound, for h the tree's
// height. The walk then visits every leaf of the subtree, the near child of
// each split first, and finds every point of it: the subtree can be listed
// by those choices alone. The choice (q - divlow) + (q - divhigh) < 0 is
// q < t for one threshold t per split (split_threshold below), so where q
// lies below every threshold of a subtree's splits on an axis, it holds at
// every split on that axis, and where q lies at or above all of them, it
// fails at every one.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.h"

namespace cloud {

struct BoxNode {
    float lo[3], hi[3];        // tight box of the subtree's points
    float divlow, divhigh;     // inner node: the split, as the index has it
    std::uint32_t first, end;  // the subtree's points: slots [first, end)
    std::uint32_t child2;      // inner node: the second child's slot
    std::uint32_t meta;        // bits 0-1 split axis (3: leaf), bit 2 small, bits 3-5 upper axes

    bool leaf() const { return (meta & 3u) == 3u; }
    int axis() const { return static_cast<int>(meta & 3u); }
    // A subtree of at most kUnitLeaves leaves, a leaf too: the pieces that
    // the unit orders below list.
    bool unit() const { return (meta & 4u) != 0; }
    // Of an upper node (not a unit): the axes that it and the upper nodes
    // below it split.
    std::uint32_t upper_axes() const { return meta >> 3 & 7u; }
};

// Leaves of the largest subtrees that count as units.
constexpr std::uint32_t kUnitLeaves = 4;

// The walk takes a split's low side first for the queries v on its axis
// with (v - divlow) + (v - divhigh) < 0. Rounding is monotone, so that sum
// does not fall as v grows, and those queries are the v below one float:
// the least v (-inf to +inf) for which the sum is not below 0.
float split_threshold(float divlow, float divhigh);

// A unit of two or more leaves, listed without its nodes: the choices of
// its (at most three) splits, taken depth first, make the bits of a row of
// `order`, which gives its leaves in the walk's order, two bits each. Its
// leaves, numbered in slot order, hold the points first + start[k] up to
// first + start[k + 1]; the numbers past its last leaf are empty.
struct alignas(32) SmallUnit {
    float threshold[kUnitLeaves - 1];  // of each split (split_threshold)
    std::uint32_t first;
    std::uint8_t axis[kUnitLeaves - 1];
    std::uint8_t start[kUnitLeaves + 1];
    std::uint8_t order[1u << (kUnitLeaves - 1)];

    int row(const float* q) const {
        int bits = 0;
        for (std::uint32_t k = 0; k + 1 < kUnitLeaves; ++k)
            bits |= (q[axis[k]] < threshold[k] ? 1 : 0) << k;
        return bits;
    }
};
static_assert(kUnitLeaves == 4, "a row holds four 2-bit leaf numbers");
static_assert(sizeof(SmallUnit) == 32, "two units to a cache line");

// The order in which a walk that takes a whole subtree meets its units
// (the largest subtrees of at most kUnitLeaves leaves), for a query that
// lies on one side of every split of its upper nodes on each axis they
// split: then each upper split on that axis takes the same side first, one
// bit per axis (set: the high side first), and only the splits within a
// unit are left to the query.
struct UnitOrders {
    // Per order, the units depth first: 2 s for the leaf at slot s, 2 k + 1
    // for small unit k.
    std::vector<std::uint32_t> units[8];
    std::vector<std::uint32_t> first;   // 8 per upper node: where its units start
    std::vector<std::uint32_t> count;   // per upper node: its units
    // Per slot: the number of an upper node or of a largest unit of 2 or
    // more leaves, else none.
    std::vector<std::uint32_t> number;

    // 3 per upper node: per axis, the least and the greatest threshold of
    // its upper splits on that axis.
    std::vector<float> least, greatest;

    static constexpr std::uint32_t kNone = UINT32_MAX;

    // The bits of the order of upper node `u` (upper axes `axes`) for query
    // q, or -1 when q lies between two thresholds of its splits on an axis.
    int order_for(std::uint32_t u, std::uint32_t axes, const float* q) const {
        int order = 0;
        for (int a = 0; a < 3; ++a) {
            if ((axes >> a & 1u) == 0) continue;
            const std::size_t k = std::size_t{3} * u + static_cast<std::size_t>(a);
            if (q[a] >= greatest[k]) order |= 1 << a;
            else if (!(q[a] < least[k])) return -1;
        }
        return order;
    }

    std::size_t bytes() const {
        std::size_t b = (first.capacity() + count.capacity() + number.capacity() +
                         least.capacity() + greatest.capacity()) * 4;
        for (const auto& u : units) b += u.capacity() * 4;
        return b;
    }
};

// The margin above: true when a walk entering a subtree with `mindist` and
// `dists` takes every far child in it. `sq_far` holds the squared offsets of
// the query from the box's farthest side per axis; `height` bounds the steps
// below the subtree.
inline bool takes_every_child(float mindist, const float dists[3], const float sq_far[3],
                              float bound, std::size_t height) {
    constexpr double u = 0x1p-24, eta = 0x1p-149;
    if (!(bound < 1e38f) || 3.0 * u * static_cast<double>(height) > 1.0) return false;
    double a = 0.0, s = 0.0;
    for (int k = 0; k < 3; ++k) {
        a += static_cast<double>(dists[k] > sq_far[k] ? dists[k] : sq_far[k]);
        s += static_cast<double>(dists[k]);
    }
    // The double sums of three floats round by at most 2^-51 of themselves.
    a += a * 0x1p-51;
    const double e0 = (mindist > s ? mindist - s : s - mindist) + s * 0x1p-51;
    const double h = static_cast<double>(height);
    const double e = (1.0 + 6.0 * u * h) * (e0 + h * (4.0 * u * a + 3.0 * eta));
    return a + e <= static_cast<double>(bound);  // false for a NaN
}

}  // namespace cloud
