#pragma once
// Progress record of a merge run: the common progress fields and nothing
// else. `done` holds the index of the stage reached, `total` the number of
// stages.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "kettrel/progress_common.h"

namespace bramid {

struct BramidProgressState {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancel_requested{false};
    std::mutex mutex;
    std::string stage = "Idle";

    void reset(std::int64_t new_total) { progress::reset_common(*this, new_total); }

    // `done` first, outside the lock; then the text under it.
    void set_stage(const std::string& text, std::int64_t index) {
        done.store(index, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        stage = text;
    }
};

}  // namespace bramid
