#pragma once
// Settings of the region growers, read from the `params` dict.

#include <cstddef>

namespace sorvane {

struct SorvaneParams {
    float epsilon = 0.03f;
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    std::size_t tau = 80;
    std::size_t first_refit = 4;
    float alpha = 0.4712389f;  // radians
    float confidence = 0.99f;
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    std::size_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    std::size_t failrate_window = 64;
    float failrate_threshold = 0.9f;
};

// alpha_deg * 3.1415927 / 180 in single precision, the product first.
float alpha_from_degrees(float degrees);

// Applies the lower and upper bounds of every clamped field in place.
void clamp_params(SorvaneParams& params);

}  // namespace sorvane
