#pragma once
// Settings of one segment_planes call, after clamping.

#include <cstddef>
#include <cstdint>

namespace kettrel {

struct KettrelParams {
    float epsilon = 0.03f;
    std::size_t min_points = 100;
    float normal_threshold_deg = 25.0f;
    float cluster_epsilon = -1.0f;
    float probability = 0.01f;
    std::size_t max_iterations_per_plane = 5000;
    std::uint32_t seed = 0;
};

// Applies the range limits in place; NaN stays NaN where the limits allow it.
void clamp_params(KettrelParams& params);

}  // namespace kettrel
