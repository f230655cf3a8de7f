#pragma once
// Progress record of a segment_planes call, shared with a polling thread.

#include <cstdint>

#include "common/progress_common.h"
#include "kettrel/extract.h"

namespace kettrel {

struct ProgressState : progress::Staged {
    // Guarded by `mutex`.
    std::int64_t planes_found = 0;
    std::int64_t active_points_remaining = 0;
    std::int64_t current_best_support = 0;
};

void reset(ProgressState& state, std::int64_t total);

std::int64_t planes_found(ProgressState& state);
std::int64_t active_points_remaining(ProgressState& state);
std::int64_t current_best_support(ProgressState& state);

// done = points assigned, then the guarded fields under the lock.
void update_from_runtime(ProgressState& state, const KettrelRuntime& rt);

// Records the snapshot (when there is a record) and answers whether to go on.
bool progress_callback(ProgressState* state, const KettrelRuntime& rt);

}  // namespace kettrel
