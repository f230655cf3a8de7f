#pragma once
// The point record shared by the segmenting modules.

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace cloud {

using Point3 = std::array<float, 3>;

struct PointCloud {
    std::vector<Point3> points;
    std::vector<std::array<std::uint8_t, 3>> byte_triples;  // never filled
    std::vector<Point3> normals;  // empty, or one per point
    std::vector<std::uint32_t> word_values;  // never filled
};

inline bool has_nan(const float* p) {
    return p[0] != p[0] || p[1] != p[1] || p[2] != p[2];
}

// False for a NaN or infinite coordinate.
inline bool is_finite3(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace cloud
