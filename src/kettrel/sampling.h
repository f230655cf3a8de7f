#pragma once
// Reproducible position draws and the adaptive RANSAC trial bound.

#include <cstdint>
#include <limits>
#include <random>

namespace kettrel {

using Generator = std::mt19937;
__extension__ typedef unsigned __int128 Uint128;

// Uniform position in [0, n-1] for n >= 1, by multiply-and-reject over one
// 32-bit generator word (n <= 2^32) or two (high word first).
inline std::uint64_t draw_position(std::uint64_t n, Generator& gen) {
    constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
    if (n <= kTwo32) {
        std::uint64_t m = n * static_cast<std::uint32_t>(gen());
        std::uint64_t low = m & 0xffffffffu;
        if (low < n) {
            const std::uint64_t threshold = (kTwo32 - n) % n;
            while (low < threshold) {
                m = n * static_cast<std::uint32_t>(gen());
                low = m & 0xffffffffu;
            }
        }
        return m >> 32;
    }
    auto word64 = [&gen]() {
        const std::uint64_t high = static_cast<std::uint32_t>(gen());
        const std::uint64_t low = static_cast<std::uint32_t>(gen());
        return (high << 32) | low;
    };
    Uint128 m = static_cast<Uint128>(n) * word64();
    std::uint64_t low = static_cast<std::uint64_t>(m);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<Uint128>(n) * word64();
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// Trials after which an all-inlier sample at support b of n has been missed
// with chance below `probability`; kNoBound when it cannot be computed.
std::uint64_t trial_bound(std::uint64_t support, std::uint64_t n, float probability);

}  // namespace kettrel
