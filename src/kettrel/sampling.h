#pragma once
// Reproducible position draws and the adaptive RANSAC trial bound.

#include <cstdint>
#include <limits>
#include <random>

#include "common/random_draw.h"

namespace kettrel {

using Generator = std::mt19937;

// Uniform position in [0, n-1] for n >= 1, by multiply-and-reject over one
// 32-bit generator word (n <= 2^32) or two (high word first).
inline std::uint64_t draw_position(Generator& gen, std::uint64_t n) {
    return cloud::draw_below(gen, n);
}

constexpr std::uint64_t kNoBound = std::numeric_limits<std::uint64_t>::max();

// Trials after which an all-inlier sample at support b of n has been missed
// with chance below `probability`; kNoBound when it cannot be computed.
std::uint64_t trial_bound(std::uint64_t support, std::uint64_t n, float probability);

}  // namespace kettrel
