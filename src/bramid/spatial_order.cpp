/*
 * Orders points along a Z-order curve. Each point's three cell numbers on a cubic grid over the
 * finite coordinates' box are interleaved into a 33-bit code, packed above the point's 31-bit
 * index in one key. Only the code bits are radix sorted, so the stable sort keeps input order
 * among equal codes, and the index is read back from the low bits.
 */
#include "bramid/spatial_order.h"

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bramid/radix_sort.h"
#include "common/bounding_box.h"

namespace bramid {

namespace {

constexpr int kCellBits = 11;
constexpr std::uint32_t kLastCell = (1u << kCellBits) - 1;
constexpr int kIndexBits = 31;  // a key is code << kIndexBits | point index

// Cell number of offset t (in cells), saturated to [0, kLastCell]; NaN gives 0.
std::uint32_t saturated_cell(double t) {
    // E.g. t = 3.7 gives cell 3, t = -1 or NaN gives 0, and t = 2048 gives 2047.
    if (!(t > 0.0)) return 0;
    if (t >= static_cast<double>(kLastCell)) return kLastCell;
    return static_cast<std::uint32_t>(t);
}

// Bits of x spread to every third position.
std::uint64_t spread_bits(std::uint32_t x) {
    std::uint64_t v = x;
    v = (v | (v << 16)) & 0x001f'0000'ff00'00ffULL;
    v = (v | (v << 8)) & 0x100f'00f0'0f00'f00fULL;
    v = (v | (v << 4)) & 0x10c3'0c30'c30c'30c3ULL;
    // E.g. x = 5 (binary 101) becomes binary 1000001, 65: bit 2 moves to bit 6.
    v = (v | (v << 2)) & 0x1249'2492'4924'9249ULL;
    return v;
}

}  // namespace

std::vector<std::uint32_t> spatial_order(const std::vector<cloud::Point3>& points) {
    const std::size_t n = points.size();
    std::vector<std::uint32_t> order(n);
    if (n >= (std::size_t{1} << kIndexBits)) {  // beyond the packed index: keep input order
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        return order;
    }

    const cloud::BoundingBox box = cloud::finite_coordinates_box(points);
    double lo[3], hi[3];
    double extent = 0.0;
    for (int d = 0; d < 3; ++d) {
        lo[d] = static_cast<double>(box.min[d]);
        hi[d] = static_cast<double>(box.max[d]);
        if (!(hi[d] >= lo[d])) lo[d] = hi[d] = 0.0;  // no finite value on this axis
        extent = std::max(extent, hi[d] - lo[d]);
    }
    // One scale from the largest extent keeps cells cubic; that axis's far end gives t = 2048,
    // which saturates to the last cell. With zero extent every t is 0 or NaN, so all codes are 0
    // and input order stays.
    const double cells_per_unit = extent > 0.0 ? (kLastCell + 1) / extent : 0.0;

    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t code = 0;
        for (int d = 0; d < 3; ++d) {
            const double t = (static_cast<double>(points[i][d]) - lo[d]) * cells_per_unit;
            // x bits land at positions 0, 3, 6 and on, y at 1, 4, and z at 2, 5.
            code |= spread_bits(saturated_cell(t)) << d;
        }
        keys[i] = (code << kIndexBits) | i;
    }
    radix_sort_bits(keys, kIndexBits, kIndexBits + 3 * kCellBits);
    const std::uint64_t index_mask = (std::uint64_t{1} << kIndexBits) - 1;
    for (std::size_t k = 0; k < n; ++k) order[k] = static_cast<std::uint32_t>(keys[k] & index_mask);
    return order;
}

}  // namespace bramid
