#pragma once
// Uniform integer draws from std::mt19937 by Lemire's multiply-and-reject
// method, fixed so that a seed gives the same draws on every platform.

#include <cstdint>
#include <random>

namespace cloud {

__extension__ typedef unsigned __int128 uint128;

// A value in [0, bound) for 0 < bound <= 2^32, from 32-bit words.
inline std::uint64_t draw_below32(std::mt19937& gen, std::uint64_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gen())) * bound;
    std::uint64_t low = m & 0xffffffffull;
    if (low < bound) {
        const std::uint64_t threshold = ((1ull << 32) - bound) % bound;
        while (low < threshold) {
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gen())) * bound;
            low = m & 0xffffffffull;
        }
    }
    return m >> 32;
}

// A value in [0, bound) for bound > 2^32, from words of two outputs (the
// first in the high half) and a 128-bit product.
inline std::uint64_t draw_below64(std::mt19937& gen, std::uint64_t bound) {
    auto word = [&gen] {
        const std::uint64_t hi = static_cast<std::uint32_t>(gen());
        const std::uint64_t lo = static_cast<std::uint32_t>(gen());
        return (hi << 32) | lo;
    };
    uint128 m = static_cast<uint128>(word()) * bound;
    std::uint64_t low = static_cast<std::uint64_t>(m);
    if (low < bound) {
        const std::uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
        while (low < threshold) {
            m = static_cast<uint128>(word()) * bound;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

// A value in [0, bound), bound > 0.
inline std::uint64_t draw_below(std::mt19937& gen, std::uint64_t bound) {
    return bound <= (1ull << 32) ? draw_below32(gen, bound) : draw_below64(gen, bound);
}

}  // namespace cloud
