#include "subsampling/brick_order.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "common/bit_width.h"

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

// The inverse of spread_bits.
std::uint64_t gather_bits(std::uint64_t x) {
    x &= 0x1249249249249249ull;
    x = (x | x >> 2) & 0x10C30C30C30C30C3ull;
    x = (x | x >> 4) & 0x100F00F00F00F00Full;
    x = (x | x >> 8) & 0x1F0000FF0000FFull;
    x = (x | x >> 16) & 0x1F00000000FFFFull;
    x = (x | x >> 32) & 0x1FFFFFull;
    return x;
}

std::uint64_t morton_key(const CellOffset& u) {
    const std::uint64_t bricks =
        spread_bits(u[0] >> 2) << 2 | spread_bits(u[1] >> 2) << 1 | spread_bits(u[2] >> 2);
    return bricks << 6 | brick_cell_code(u);
}

// Stable least-significant-digit radix sort of n entries by the low `bits`
// bits of their keys, through buffers of n; digits on which all keys agree
// are skipped.
void radix_sort(std::uint64_t* keys, GridEntry* entries, std::size_t n, int bits,
                std::uint64_t* key_buffer, GridEntry* entry_buffer) {
    for (int shift = 0; shift < bits; shift += 8) {
        std::array<std::size_t, 256> start{};
        for (std::size_t k = 0; k < n; ++k) ++start[(keys[k] >> shift) & 0xFF];
        if (std::find(start.begin(), start.end(), n) != start.end()) continue;
        std::size_t total = 0;
        for (std::size_t& s : start) {
            const std::size_t count = s;
            s = total;
            total += count;
        }
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t to = start[(keys[k] >> shift) & 0xFF]++;
            key_buffer[to] = keys[k];
            entry_buffer[to] = entries[k];
        }
        std::copy(key_buffer, key_buffer + n, keys);
        std::copy(entry_buffer, entry_buffer + n, entries);
    }
}

// Keys above all Morton keys, which have at most 63 bits.
constexpr std::uint64_t kNotFinite = ~std::uint64_t{0};

// Points per bucket of the first pass, small enough for the cache.
constexpr std::size_t kBucketTarget = 4096;

// The buckets of the first pass: runs of consecutive values of the top key
// bits holding about kBucketTarget points each (one value may hold more).
// Returns the bucket of each value; `start` receives the bucket starts.
std::vector<std::uint32_t> plan_buckets(const std::vector<std::size_t>& counts,
                                        std::vector<std::size_t>& start) {
    std::vector<std::uint32_t> bucket_of(counts.size());
    start.assign(1, 0);
    std::size_t filled = 0;
    for (std::size_t v = 0; v < counts.size(); ++v) {
        if (filled > 0 && filled + counts[v] > kBucketTarget) {
            start.push_back(start.back() + filled);
            filled = 0;
        }
        bucket_of[v] = static_cast<std::uint32_t>(start.size() - 1);
        filled += counts[v];
    }
    start.push_back(start.back() + filled);
    return bucket_of;
}

// Counting sort into buckets by the top key bits, reading the rows in order
// and carrying their coordinates along, then a radix sort of each bucket:
// buckets are small enough to stay in cache.
void sort_by_key(ConstPointsRef points, const CellFrame& frame, int bits, BrickOrder& order) {
    const auto n = static_cast<std::size_t>(points.rows());
    const int shift = bits - std::min(bits, 16);
    std::vector<std::uint64_t> keys(n);
    std::vector<std::size_t> counts((std::size_t{1} << (bits - shift)), 0);
    for (std::size_t i = 0; i < n; ++i) {
        const float* p = points.data() + 3 * i;
        keys[i] = cloud::is_finite3(p) ? morton_key(frame.offset(p)) : kNotFinite;
        if (keys[i] != kNotFinite) ++counts[keys[i] >> shift];
    }
    std::vector<std::size_t> start;
    const std::vector<std::uint32_t> bucket_of = plan_buckets(counts, start);
    const std::size_t count = start.back();
    order.keys.resize(count);
    order.entries.resize(count);
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        if (keys[i] == kNotFinite) continue;
        const std::size_t to = fill[bucket_of[keys[i] >> shift]]++;
        order.keys[to] = keys[i];
        GridEntry& entry = order.entries[to];
        entry.index = static_cast<std::uint32_t>(i);
        std::memcpy(entry.point, points.data() + 3 * i, sizeof entry.point);
    }
    keys = {};
    std::size_t largest = 0;
    for (std::size_t b = 0; b + 1 < start.size(); ++b) largest = std::max(largest, start[b + 1] - start[b]);
    std::vector<std::uint64_t> key_buffer(largest);
    std::vector<GridEntry> entry_buffer(largest);
    for (std::size_t b = 0; b + 1 < start.size(); ++b)
        radix_sort(order.keys.data() + start[b], order.entries.data() + start[b], start[b + 1] - start[b],
                   bits, key_buffer.data(), entry_buffer.data());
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

void sort_lexicographic(ConstPointsRef points, const CellFrame& frame, BrickOrder& order) {
    std::vector<RowCell> rows;
    rows.reserve(static_cast<std::size_t>(points.rows()));
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const float* p = points.data() + 3 * i;
        if (cloud::is_finite3(p)) rows.push_back({frame.offset(p), static_cast<std::uint32_t>(i)});
    }
    std::sort(rows.begin(), rows.end(), brick_less);
    order.entries.resize(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        order.entries[k].index = rows[k].index;
        std::memcpy(order.entries[k].point, points.data() + 3 * std::size_t{rows[k].index},
                    sizeof order.entries[k].point);
    }
}

}  // namespace

VoxelKey key_brick(std::uint64_t key) {
    const std::uint64_t bricks = key >> 6;
    return {static_cast<std::int64_t>(gather_bits(bricks >> 2)),
            static_cast<std::int64_t>(gather_bits(bricks >> 1)),
            static_cast<std::int64_t>(gather_bits(bricks))};
}

BrickOrder brick_order(ConstPointsRef points, const CellFrame& frame, std::uint64_t widest) {
    BrickOrder order;
    const int bits = 3 * cloud::bit_width(widest >> 2) + 6;
    if (bits > 64)
        sort_lexicographic(points, frame, order);
    else
        sort_by_key(points, frame, bits, order);
    return order;
}

}  // namespace subsampling
