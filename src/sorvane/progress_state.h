#pragma once
// Progress record of a segmentation run: the common counters and cancel
// flag, and per-chunk grower figures; `mutex` guards the six per-chunk lists.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/progress_common.h"
#include "sorvane/grower.h"

namespace sorvane {

struct ProgressState : progress::Counters {
    std::vector<std::int64_t> attempts;
    std::vector<std::int64_t> regions;
    std::vector<std::int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<std::uint8_t> phase;  // 0 running, 1 grower done, 2 chunk done
};

// done = 0, total, cancel cleared; then the per-chunk lists emptied.
void reset(ProgressState& state, std::int64_t total);

// n entries per list: zero counts, threshold 0.9, phase 0.
void init_chunk_statuses(ProgressState& state, std::size_t n);

// Stores every 25th grower report of chunk i and its final one. Null
// `progress` does nothing.
void record_chunk_progress(std::size_t i, ProgressState* progress, const SorvaneRuntime& snapshot);

// End of chunk i's task: phase 2 under the lock, then one step done.
void finish_chunk(ProgressState* progress, std::size_t i);

// One step done (null does nothing).
void step_done(ProgressState* progress);

// done = total (null does nothing).
void complete(ProgressState* progress);

}  // namespace sorvane
