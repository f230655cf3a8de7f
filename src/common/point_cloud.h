#pragma once
// The point record shared by the segmenting modules.

#include <array>
#include <cmath>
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

}  // namespace cloud
