#pragma once
// The point record shared by the segmenting modules.

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

namespace cloud {

using Point3 = std::array<float, 3>;

struct PointCloud {
    std::vector<Point3> points;
    std::vector<Point3> normals;  // empty, or one per point
};

// False for a NaN or infinite coordinate.
inline bool is_finite3(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

inline std::size_t count_finite(const std::vector<Point3>& points) {
    std::size_t count = 0;
    for (const Point3& p : points) count += is_finite3(p.data()) ? 1 : 0;
    return count;
}

}  // namespace cloud
