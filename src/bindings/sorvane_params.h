/*
 * Converts the Python `params` dict into a SorvaneParams. Each key is read with the field's own
 * default passed as the fallback. alpha is read in degrees and converted. clamp_params runs once
 * after every key has been read.
 */
#pragma once
// Binding side: reads the `params` dict into SorvaneParams (interpreter lock
// held). Values are only converted here; the bounds follow once all are read.

#include <pybind11/pybind11.h>

#include "bindings/py_input.h"
#include "sorvane/params.h"

namespace sorvane {

// Reads a pybind11 dict, so the caller must hold the interpreter lock; the returned struct is a
// plain C++ value that can outlive the dict.
inline SorvaneParams parse_params(const pybind11::dict& d) {
    using cloud::dict_get;
    SorvaneParams p;
    p.epsilon = dict_get<float>(d, "epsilon", p.epsilon);
    p.refit_multiplier = dict_get<float>(d, "refit_multiplier", p.refit_multiplier);
    p.epsilon_multiplier = dict_get<float>(d, "epsilon_multiplier", p.epsilon_multiplier);
    p.epsilon_multiplier_average =
        dict_get<float>(d, "epsilon_multiplier_average", p.epsilon_multiplier_average);
    p.search_radius_approx = dict_get<float>(d, "search_radius_approx", p.search_radius_approx);
    p.tau = dict_get<std::size_t>(d, "tau", p.tau);
    p.first_refit = dict_get<std::size_t>(d, "first_refit", p.first_refit);
    // alpha is the exception to the pattern: its key is "alpha_deg" and its fallback is the
    // literal 27 degrees rather than the field's default, so the initial value of p.alpha is
    // always overwritten here.
    p.alpha = alpha_from_degrees(dict_get<float>(d, "alpha_deg", 27.0f));
    p.confidence = dict_get<float>(d, "confidence", p.confidence);
    p.max_dist_from_cent = dict_get<float>(d, "max_dist_from_cent", p.max_dist_from_cent);
    p.oriented_normals = dict_get<bool>(d, "oriented_normals", p.oriented_normals);
    p.verbose = dict_get<bool>(d, "verbose", p.verbose);
    p.perform_cca = dict_get<bool>(d, "perform_cca", p.perform_cca);
    p.enable_seed_gating = dict_get<bool>(d, "enable_seed_gating", p.enable_seed_gating);
    p.seed_min_neighbors = dict_get<std::size_t>(d, "seed_min_neighbors", p.seed_min_neighbors);
    p.seed_planarity_min = dict_get<float>(d, "seed_planarity_min", p.seed_planarity_min);
    p.seed_scattering_max = dict_get<float>(d, "seed_scattering_max", p.seed_scattering_max);
    p.failrate_window = dict_get<std::size_t>(d, "failrate_window", p.failrate_window);
    p.failrate_threshold = dict_get<float>(d, "failrate_threshold", p.failrate_threshold);
    // Bounding comes last so that every value, whether it came from the dict or from a default,
    // passes through clamp_params before the struct leaves this function.
    clamp_params(p);
    return p;
}

}  // namespace sorvane
