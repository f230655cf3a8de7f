#pragma once
// Axis-aligned boxes of points. A coordinate replaces a bound only when it
// lies beyond it, so a NaN never moves one and the first of equal values
// stays; an axis that no coordinate reached keeps min above max.

#include <cmath>
#include <cstddef>
#include <vector>

#include "common/point_cloud.h"

namespace cloud {

struct BoundingBox {
    Point3 min;
    Point3 max;
};

namespace detail {

inline BoundingBox empty_box() {
    const float big = 3.4028235e38f;  // the largest float
    return {{big, big, big}, {-big, -big, -big}};
}

inline void widen(BoundingBox& box, int axis, float v) {
    if (box.min[axis] > v) box.min[axis] = v;
    if (v > box.max[axis]) box.max[axis] = v;
}

inline void widen_if_finite(BoundingBox& box, const Point3& p) {
    if (!is_finite3(p.data())) return;
    for (int a = 0; a < 3; ++a) widen(box, a, p[a]);
}

}  // namespace detail

// The box of the points whose three coordinates are finite.
inline BoundingBox finite_points_box(const std::vector<Point3>& points) {
    BoundingBox box = detail::empty_box();
    for (const Point3& p : points) detail::widen_if_finite(box, p);
    return box;
}

// The same over points[indices[0 .. count-1]].
template <class Index>
BoundingBox finite_points_box(const std::vector<Point3>& points, const Index* indices,
                              std::size_t count) {
    BoundingBox box = detail::empty_box();
    for (std::size_t k = 0; k < count; ++k) detail::widen_if_finite(box, points[indices[k]]);
    return box;
}

// The same over `count` rows of (x, y, z) stored one after another.
inline BoundingBox finite_points_box(const float* rows, std::size_t count) {
    BoundingBox box = detail::empty_box();
    for (std::size_t k = 0; k < count; ++k) {
        const float* p = rows + 3 * k;
        detail::widen_if_finite(box, {p[0], p[1], p[2]});
    }
    return box;
}

// Per axis, the range of the finite coordinates, also those of points that
// are not finite on another axis.
inline BoundingBox finite_coordinates_box(const std::vector<Point3>& points) {
    BoundingBox box = detail::empty_box();
    for (const Point3& p : points)
        for (int a = 0; a < 3; ++a)
            if (std::isfinite(p[a])) detail::widen(box, a, p[a]);
    return box;
}

// `box` grown by `margin` on every side, in float.
inline BoundingBox padded(BoundingBox box, float margin) {
    for (int a = 0; a < 3; ++a) {
        box.min[a] = box.min[a] - margin;
        box.max[a] = box.max[a] + margin;
    }
    return box;
}

}  // namespace cloud
