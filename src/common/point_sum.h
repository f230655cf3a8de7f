#pragma once
// Coordinate sums of a set of points, x, y and z each summed in add order by
// blocks (common/blocked_sum.h), and the centroid they give.

#include <cstddef>

#include "common/blocked_sum.h"
#include "common/point_cloud.h"

namespace cloud {

class PointSum {
public:
    void add(const Point3& p) { sums_.add({p[0], p[1], p[2]}); }

    // add(point_at(i)) for i = 0 .. n-1, in that order, point_at called once per i.
    template <class PointAt>
    void add_each(std::size_t n, PointAt&& point_at) {
        sums_.add_each(n, [&](std::size_t i, float (&t)[3]) {
            const Point3& p = point_at(i);
            t[0] = p[0];
            t[1] = p[1];
            t[2] = p[2];
        });
    }

    // The sums divided by count as float32.
    Point3 mean(std::size_t count) const {
        float s[3];
        sums_.total(s);
        const float n = static_cast<float>(count);
        return Point3{s[0] / n, s[1] / n, s[2] / n};
    }

private:
    BlockedSum<3> sums_;
};

}  // namespace cloud
