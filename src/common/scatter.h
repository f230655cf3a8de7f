#pragma once
// Scatter matrix of point offsets, summed in the order the offsets are added:
// one rounded product and one rounded sum per entry, so the result depends
// on the points and their order only, never on the host.

#include <Eigen/Core>

#include "common/point_cloud.h"

namespace cloud {

struct Scatter {
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;

    // Adds d d^T for the offset d = p - origin.
    void add(const Point3& p, const Point3& origin) {
        const float dx = p[0] - origin[0];
        const float dy = p[1] - origin[1];
        const float dz = p[2] - origin[2];
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }

    Eigen::Matrix3f matrix() const {
        Eigen::Matrix3f m;
        m << xx, xy, xz, xy, yy, yz, xz, yz, zz;
        return m;
    }
};

}  // namespace cloud
