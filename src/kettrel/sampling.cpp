/*
 * Turns an inlier count into the adaptive RANSAC trial bound: three samples are all inliers with
 * chance p = (support/n)^3, so k trials all miss with chance (1-p)^k, solved for k.
 */
#include "kettrel/sampling.h"

#include <cmath>

namespace kettrel {

std::uint64_t trial_bound(std::uint64_t support, std::uint64_t n, float probability) {
    if (support < 3 || n < 3 || support > n) return kNoBound;
    const double w = static_cast<double>(support) / static_cast<double>(n);
    const double p = (w * w) * w;
    if (p <= 0.0) return kNoBound;
    if (p >= 1.0) return 1;
    const double log_miss = std::log1p(-p);
    if (!std::isfinite(log_miss) || log_miss >= 0.0) return kNoBound;
    double prob = static_cast<double>(probability);
    if (prob > 0.999999) prob = 0.999999;
    else if (prob < 1e-9) prob = 1e-9;
    // Example: support 50 of 100 gives p = 0.125; probability 0.01 gives log(0.01)/log(0.875) ≈
    // 34.5, so 35 trials.
    const double q = std::log(prob) / log_miss;
    if (!std::isfinite(q) || q < 1.0) return 1;
    const double trials = std::ceil(q);
    // 2^64 and beyond would not convert; such bounds saturate at 2^63.
    if (trials >= 18446744073709551616.0) return std::uint64_t{1} << 63;
    return static_cast<std::uint64_t>(trials);
}

}  // namespace kettrel
