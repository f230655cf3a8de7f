#pragma once
// Scatter matrix of point offsets: one rounded product and one rounded sum
// per entry, the products of each entry summed in add order by blocks
// (common/blocked_sum.h), so the result depends on the points and their
// order only, never on the host.

#include <cstdint>

#include <Eigen/Core>

#include "common/blocked_sum.h"
#include "common/point_cloud.h"

namespace cloud {

class Scatter {
public:
    // Adds d d^T for the offset d = p - origin.
    void add(const Point3& p, const Point3& origin) {
        const float dx = p[0] - origin[0];
        const float dy = p[1] - origin[1];
        const float dz = p[2] - origin[2];
        sums_.add({dx * dx, dx * dy, dx * dz, dy * dy, dy * dz, dz * dz});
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
    BlockedSum<6> sums_;  // xx, xy, xz, yy, yz, zz
};

}  // namespace cloud
