#include "sorvane/params.h"

namespace sorvane {

namespace {

// Keeps v only when it is above the floor (NaN takes the floor).
float floor_clamp(float v, float floor) { return v > floor ? v : floor; }

// Replaces v only when it compares outside [lo, hi] (NaN passes).
float range_clamp(float v, float lo, float hi) {
    if (v > hi) return hi;
    if (v < lo) return lo;
    return v;
}

std::size_t at_least(std::size_t v, std::size_t lo) { return v < lo ? lo : v; }

}  // namespace

float alpha_from_degrees(float degrees) {
    const float product = degrees * 3.1415927f;
    return product / 180.0f;
}

void clamp_params(SorvaneParams& p) {
    p.epsilon = floor_clamp(p.epsilon, 1e-6f);
    p.epsilon_multiplier = floor_clamp(p.epsilon_multiplier, 0.001f);
    p.tau = at_least(p.tau, 3);
    p.confidence = range_clamp(p.confidence, 1e-4f, 0.999999f);
    p.max_dist_from_cent = floor_clamp(p.max_dist_from_cent, 0.001f);
    p.seed_min_neighbors = at_least(p.seed_min_neighbors, 3);
    p.seed_planarity_min = range_clamp(p.seed_planarity_min, 0.0f, 1.0f);
    p.seed_scattering_max = range_clamp(p.seed_scattering_max, 0.0f, 1.0f);
    p.failrate_window = at_least(p.failrate_window, 8);
    p.failrate_threshold = range_clamp(p.failrate_threshold, 0.5f, 0.999f);
}

}  // namespace sorvane
