#pragma once
// Proposes epsilon, tau and alpha_deg for a cloud from a random sample.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.h"

namespace sorvane {

struct ParameterEstimate {
    float epsilon = 0.03f;
    std::uint64_t tau = 80;
    float alpha_deg = 29.0f;
    std::uint64_t sample_size_used = 0;
    float tau0 = 0.0f;
    float base_spacing = 0.0f;
    double estimate_seconds = 0.0;
};

// Median of the values (0 for none); reorders `values`.
float median(std::vector<float>& values);

// The first `count` entries of `rows` after shuffling their positions with
// std::mt19937(seed).
std::vector<std::size_t> shuffled_sample(std::vector<std::size_t> rows, std::size_t count,
                                         std::uint32_t seed);

// The same for the rows 0..n-1.
std::vector<std::size_t> shuffled_sample(std::size_t n, std::size_t count, std::uint32_t seed);

// The estimate from the rows whose coordinates are all finite, as if the
// others were not there. With no such row, sample_size_used is 0 and the
// other fields keep their defaults. Uses no Python object.
ParameterEstimate estimate_parameters(const cloud::PointCloud& cloud, std::uint64_t sample_size,
                                      std::uint32_t seed);

}  // namespace sorvane
