#pragma once
// Progress record of a merge run: the common progress fields and nothing
// else. `done` holds the index of the stage reached, `total` the number of
// stages.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress_common.h"

namespace bramid {

struct BramidProgressState : progress::Staged {
    void reset(std::int64_t new_total) { progress::reset_common(*this, new_total); }

    // `done` first, outside the lock; then the text under it.
    void set_stage(const std::string& text, std::int64_t index) {
        done.store(index, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(mutex);
        stage = text;
    }
};

}  // namespace bramid
