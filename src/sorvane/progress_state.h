#pragma once
// Progress record of a segmentation run: overall step counter, cancel flag
// and per-chunk grower figures. The three single values are relaxed atomics
// shared without the lock; `mutex` guards the six per-chunk lists only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sorvane/grower.h"

namespace sorvane {

struct ProgressState {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancel_requested{false};
    std::mutex mutex;
    std::vector<std::int64_t> attempts;
    std::vector<std::int64_t> regions;
    std::vector<std::int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<std::uint8_t> phase;  // 0 running, 1 grower done, 2 chunk done
};

// done = 0, total, cancel cleared; then the per-chunk lists emptied.
void reset(ProgressState& state, std::int64_t total);
void request_cancel(ProgressState& state);
bool cancelled(const ProgressState& state);
std::int64_t done(const ProgressState& state);
std::int64_t total(const ProgressState& state);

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
