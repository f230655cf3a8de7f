#include "bramid/radix_sort.h"

#include <algorithm>
#include <cstddef>
#include <memory>

namespace bramid {

namespace {

constexpr int kDigitBits = 11;
constexpr std::size_t kDigitValues = std::size_t{1} << kDigitBits;
constexpr std::size_t kCacheKeys = std::size_t{1} << 16;  // sorted digit by digit in cache
constexpr int kTopBits = 8;  // a first scatter over few buckets keeps its writes in the TLB
constexpr std::size_t kTopValues = std::size_t{1} << kTopBits;

// Counting-sort passes digit by digit from the lowest; the result ends up
// in [first, last).
void lsd_passes(std::uint64_t* first, std::uint64_t* last, std::uint64_t* spare, int low,
                int high) {
    const std::size_t size = static_cast<std::size_t>(last - first);
    if (size < 2) return;
    std::size_t start[kDigitValues];
    std::uint64_t* from = first;
    std::uint64_t* to = spare;
    for (int shift = low; shift < high; shift += kDigitBits) {
        const int width = std::min(kDigitBits, high - shift);
        const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
        const std::size_t values = std::size_t{1} << width;
        std::fill(start, start + values, 0);
        for (std::size_t k = 0; k < size; ++k) ++start[(from[k] >> shift) & mask];
        if (start[(from[0] >> shift) & mask] == size) continue;  // one value only
        std::size_t sum = 0;
        for (std::size_t d = 0; d < values; ++d) {
            const std::size_t c = start[d];
            start[d] = sum;
            sum += c;
        }
        for (std::size_t k = 0; k < size; ++k) to[start[(from[k] >> shift) & mask]++] = from[k];
        std::swap(from, to);
    }
    if (from != first) std::copy(from, from + size, first);
}

}  // namespace

// Large ranges are scattered by their top bits first, into few buckets, each
// sorted the same way until it is small enough to be finished in cache.
// Every step is stable, so the order is that of any stable sort by these bits.
void radix_sort_bits(std::uint64_t* first, std::uint64_t* last, std::uint64_t* spare, int low,
                     int high) {
    const std::size_t size = static_cast<std::size_t>(last - first);
    if (size < 2 || high <= low) return;
    const int top = std::max(low, high - kTopBits);
    if (size <= kCacheKeys || top == low) {
        lsd_passes(first, last, spare, low, high);
        return;
    }
    const std::uint64_t mask = (std::uint64_t{1} << (high - top)) - 1;
    std::size_t start[kTopValues + 1] = {};
    for (std::size_t k = 0; k < size; ++k) ++start[((first[k] >> top) & mask) + 1];
    for (std::size_t d = 0; d < kTopValues; ++d) start[d + 1] += start[d];
    std::size_t next[kTopValues];
    std::copy(start, start + kTopValues, next);
    for (std::size_t k = 0; k < size; ++k) spare[next[(first[k] >> top) & mask]++] = first[k];
    // The buckets now lie in `spare`; the input range serves as their other buffer.
    for (std::size_t d = 0; d < kTopValues; ++d) {
        std::uint64_t* bucket = spare + start[d];
        std::uint64_t* bucket_end = spare + start[d + 1];
        radix_sort_bits(bucket, bucket_end, first + start[d], low, top);
        std::copy(bucket, bucket_end, first + start[d]);
    }
}

void radix_sort_bits(std::vector<std::uint64_t>& keys, int low, int high) {
    if (keys.size() < 2) return;
    const std::unique_ptr<std::uint64_t[]> spare(new std::uint64_t[keys.size()]);
    radix_sort_bits(keys.data(), keys.data() + keys.size(), spare.get(), low, high);
}

}  // namespace bramid
