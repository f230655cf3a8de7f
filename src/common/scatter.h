#pragma once
// Scatter matrix of point offsets: one rounded product and one rounded sum
// per entry, the products of each entry summed in add order by blocks
// (common/blocked_sum.h), so the result depends on the points and their
// order only, never on the host.

#include <cstddef>
#include <cstdint>

#include <Eigen/Core>

#include "common/blocked_sum.h"
#include "common/point_cloud.h"

namespace cloud {

class Scatter {
public:
    // Adds d d^T for the offset d = p - origin.
    void add(const Point3& p, const Point3& origin) {
        float t[6];
        products(p, origin, t);
        sums_.add(t);
    }

    // add(point_at(i), origin) for i = 0 .. n-1, in that order, point_at
    // called once per i.
    template <class PointAt>
    void add_each(std::size_t n, PointAt&& point_at, const Point3& origin) {
        sums_.add_each(n, [&](std::size_t i, float (&t)[6]) { products(point_at(i), origin, t); });
    }

    // Offsets added so far.
    std::uint64_t count() const { return sums_.count(); }

    Eigen::Matrix3f matrix() const {
        float s[6];
        sums_.total(s);
        Eigen::Matrix3f m;
        m << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
        return m;
    }

private:
    // The six distinct entries of d d^T: xx, xy, xz, yy, yz, zz.
    static void products(const Point3& p, const Point3& origin, float (&t)[6]) {
        const float dx = p[0] - origin[0];
        const float dy = p[1] - origin[1];
        const float dz = p[2] - origin[2];
        t[0] = dx * dx;
        t[1] = dx * dy;
        t[2] = dx * dz;
        t[3] = dy * dy;
        t[4] = dy * dz;
        t[5] = dz * dz;
    }

    BlockedSum<6> sums_;
};

}  // namespace cloud
