#pragma once
// The point record shared by the segmenting modules.

#include <array>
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

}  // namespace cloud
