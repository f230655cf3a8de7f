#pragma once
// Coordinate sums of a set of points and the centroid they give. The first
// point added is the reference: every point adds its offset p - r, one
// rounding per coordinate and exact while p and r lie within a factor of two
// of each other, and x, y and z are each summed in add order by blocks
// (common/blocked_sum.h). Far from the origin the raw coordinates take few
// float32 values and one accumulator would round them the same way on every
// add; their offsets stay small. The points summed are finite wherever this
// is used; a non-finite coordinate of the reference makes that coordinate's
// offsets, and so its mean, NaN.

#include <cstddef>

#include "common/blocked_sum.h"
#include "common/point_cloud.h"

namespace cloud {

class PointSum {
public:
    void add(const Point3& p) {
        if (sums_.count() == 0) ref_ = p;
        sums_.add({p[0] - ref_[0], p[1] - ref_[1], p[2] - ref_[2]});
    }

    // add(point_at(i)) for i = 0 .. n-1, in that order, point_at called once per i.
    template <class PointAt>
    void add_each(std::size_t n, PointAt&& point_at) {
        if (n == 0) return;
        std::size_t i = 0;
        if (sums_.count() == 0) {
            add(point_at(0));
            i = 1;
        }
        const Point3 r = ref_;
        sums_.add_each(n - i, [&](std::size_t j, float (&t)[3]) {
            const Point3& p = point_at(i + j);
            t[0] = p[0] - r[0];
            t[1] = p[1] - r[1];
            t[2] = p[2] - r[2];
        });
    }

    // The reference plus the offsets' sums divided by count, as float32; NaN
    // for no points.
    Point3 mean(std::size_t count) const {
        float s[3];
        sums_.total(s);
        const float n = static_cast<float>(count);
        return Point3{ref_[0] + s[0] / n, ref_[1] + s[1] / n, ref_[2] + s[2] / n};
    }

private:
    Point3 ref_{0.0f, 0.0f, 0.0f};
    BlockedSum<3> sums_;
};

}  // namespace cloud
