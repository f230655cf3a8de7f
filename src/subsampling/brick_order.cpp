#include "subsampling/brick_order.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace subsampling {

namespace {

// Bits 0..20 of x moved to bits 0, 3, 6, ...
std::uint64_t spread_bits(std::uint64_t x) {
    x &= 0x1FFFFFull;
    x = (x | x << 32) & 0x1F00000000FFFFull;
    x = (x | x << 16) & 0x1F0000FF0000FFull;
    x = (x | x << 8) & 0x100F00F00F00F00Full;
    x = (x | x << 4) & 0x10C30C30C30C30C3ull;
    x = (x | x << 2) & 0x1249249249249249ull;
    return x;
}

int bit_width(std::uint64_t x) {
    int bits = 0;
    for (; x != 0; x >>= 1) ++bits;
    return bits;
}

// Stable least-significant-digit radix sort of keys[i] with their indices,
// over the low `bits` bits of the keys; digits on which all keys agree are
// skipped.
void radix_sort(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& indices, int bits) {
    const std::size_t n = keys.size();
    std::vector<std::uint64_t> other_keys(n);
    std::vector<std::uint32_t> other_indices(n);
    for (int shift = 0; shift < bits; shift += 8) {
        std::array<std::size_t, 256> start{};
        for (const std::uint64_t key : keys) ++start[(key >> shift) & 0xFF];
        if (std::find(start.begin(), start.end(), n) != start.end()) continue;
        std::size_t total = 0;
        for (std::size_t& s : start) {
            const std::size_t count = s;
            s = total;
            total += count;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t to = start[(keys[i] >> shift) & 0xFF]++;
            other_keys[to] = keys[i];
            other_indices[to] = indices[i];
        }
        keys.swap(other_keys);
        indices.swap(other_indices);
    }
}

struct RowCell {
    CellOffset offset;
    std::uint32_t index;
};

// Lexicographic brick order for offsets too wide for a 64-bit Morton key.
bool brick_less(const RowCell& a, const RowCell& b) {
    for (int axis = 0; axis < 3; ++axis) {
        const std::uint64_t ba = a.offset[axis] >> 2;
        const std::uint64_t bb = b.offset[axis] >> 2;
        if (ba != bb) return ba < bb;
    }
    const unsigned ca = brick_cell_code(a.offset);
    const unsigned cb = brick_cell_code(b.offset);
    if (ca != cb) return ca < cb;
    return a.index < b.index;
}

std::uint64_t morton_key(const CellOffset& u) {
    const std::uint64_t bricks =
        spread_bits(u[0] >> 2) << 2 | spread_bits(u[1] >> 2) << 1 | spread_bits(u[2] >> 2);
    return bricks << 6 | brick_cell_code(u);
}

}  // namespace

std::vector<std::uint32_t> brick_order(ConstPointsRef points, const CellFrame& frame) {
    const auto n = static_cast<std::size_t>(points.rows());
    std::vector<std::uint32_t> finite;
    std::vector<std::uint64_t> keys;
    finite.reserve(n);
    keys.reserve(n);
    std::uint64_t widest = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        if (!row_is_finite(p)) continue;
        const CellOffset u = frame.offset(p);
        widest = std::max({widest, u[0], u[1], u[2]});
        finite.push_back(static_cast<std::uint32_t>(i));
        keys.push_back(morton_key(u));
    }
    const int brick_bits = bit_width(widest >> 2);
    if (3 * brick_bits + 6 <= 64) {
        radix_sort(keys, finite, 3 * brick_bits + 6);
        return finite;
    }
    keys = {};
    std::vector<RowCell> rows(finite.size());
    for (std::size_t k = 0; k < finite.size(); ++k)
        rows[k] = {frame.offset(points.data() + 3 * std::size_t{finite[k]}), finite[k]};
    std::sort(rows.begin(), rows.end(), brick_less);
    for (std::size_t k = 0; k < rows.size(); ++k) finite[k] = rows[k].index;
    return finite;
}

}  // namespace subsampling
