/*
 * Mirrors each KettrelRuntime snapshot from the extraction into a ProgressState that another
 * thread polls. `done` is a relaxed atomic written outside the lock, while the stage and the three
 * plane counters are written in one hold of the record's mutex and read under it. The callback
 * returns false once cancellation has been requested, which stops extract_planes.
 */
#include "kettrel/progress_state.h"

#include <limits>

namespace kettrel {

namespace {

// Unsigned counts above the int64 maximum saturate instead of wrapping negative; e.g. 2^64-1
// becomes 2^63-1.
std::int64_t to_signed(std::uint64_t v) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(v > kMax ? kMax : v);
}

}  // namespace

void reset(ProgressState& state, std::int64_t total) {
    // Remaining points start at total, since no point is labelled yet.
    progress::reset_common(state, total, [total](ProgressState& s) {
        s.planes_found = 0;
        s.active_points_remaining = total;
        s.current_best_support = 0;
    });
}

std::int64_t planes_found(ProgressState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.planes_found;
}

std::int64_t active_points_remaining(ProgressState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.active_points_remaining;
}

std::int64_t current_best_support(ProgressState& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.current_best_support;
}

void update_from_runtime(ProgressState& state, const KettrelRuntime& rt) {
    state.done.store(to_signed(rt.points_assigned), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stage = rt.stage;
    state.planes_found = to_signed(rt.planes_found);
    state.active_points_remaining = to_signed(rt.active_points_remaining);
    state.current_best_support = to_signed(rt.current_best_support);
}

bool progress_callback(ProgressState* state, const KettrelRuntime& rt) {
    if (!state) return true;
    update_from_runtime(*state, rt);
    if (rt.finished) progress::complete(*state);
    return !progress::cancelled(*state);
}

}  // namespace kettrel
