/*
 * Forces each setting of KettrelParams into its range in place.
 */
#include "kettrel/params.h"

namespace kettrel {

void clamp_params(KettrelParams& p) {
    // The test is negated, so a NaN epsilon also becomes 1e-6; the float limits below let NaN
    // through.
    if (!(p.epsilon > 1e-6f)) p.epsilon = 1e-6f;
    if (p.min_points < 3) p.min_points = 3;
    if (p.normal_threshold_deg > 89.9f) p.normal_threshold_deg = 89.9f;
    else if (p.normal_threshold_deg < 0.0f) p.normal_threshold_deg = 0.0f;
    if (p.probability > 0.999999f) p.probability = 0.999999f;
    else if (p.probability < 1e-6f) p.probability = 1e-6f;
    if (p.max_iterations_per_plane < 100) p.max_iterations_per_plane = 100;
}

}  // namespace kettrel
