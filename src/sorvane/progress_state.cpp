/*
 * Keeps the shared progress record up to date from the chunk tasks. reset and init_chunk_statuses
 * size the per-chunk lists. Each grower report is then copied into chunk i's slots under the
 * mutex, and finishing a chunk or a step bumps the atomic done counter outside the lock. The calls
 * that take a pointer do nothing when it is null, so a run can go without a progress record.
 */
#include "sorvane/progress_state.h"

namespace sorvane {

namespace {
constexpr auto relaxed = std::memory_order_relaxed;
}

void reset(ProgressState& state, std::int64_t total) {
    progress::reset_counters(state, total, [](ProgressState& s) {
        s.attempts.clear();
        s.regions.clear();
        s.remaining.clear();
        s.fail_rate.clear();
        s.fail_threshold.clear();
        s.phase.clear();
    });
}

void init_chunk_statuses(ProgressState& state, std::size_t n) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.attempts.assign(n, 0);
    state.regions.assign(n, 0);
    state.remaining.assign(n, 0);
    state.fail_rate.assign(n, 0.0);
    state.fail_threshold.assign(n, 0.9);
    state.phase.assign(n, 0);
}

void record_chunk_progress(std::size_t i, ProgressState* progress, const SorvaneRuntime& snapshot) {
    if (!progress) return;
    // Reports that are not final are stored only when attempts is a multiple of 25 (25 and 50 are
    // kept, 26 is dropped), so the mutex is taken at most once per 25 attempts plus once for the
    // final report.
    if (!snapshot.is_final && snapshot.attempts % 25 != 0) return;
    std::lock_guard<std::mutex> lock(progress->mutex);
    // An index past the lists, as before init_chunk_statuses sized them, is ignored and nothing is
    // written.
    if (i >= progress->attempts.size()) return;
    progress->attempts[i] = static_cast<std::int64_t>(snapshot.attempts);
    progress->regions[i] = static_cast<std::int64_t>(snapshot.regions);
    progress->remaining[i] = static_cast<std::int64_t>(snapshot.remaining);
    progress->fail_rate[i] = static_cast<double>(snapshot.fail_rate);
    progress->fail_threshold[i] = static_cast<double>(snapshot.fail_threshold);
    if (snapshot.is_final) progress->phase[i] = 1;
}

void finish_chunk(ProgressState* progress, std::size_t i) {
    if (!progress) return;
    {
        std::lock_guard<std::mutex> lock(progress->mutex);
        if (i < progress->phase.size()) progress->phase[i] = 2;
    }
    progress->done.fetch_add(1, relaxed);
}

void step_done(ProgressState* progress) {
    if (progress) progress->done.fetch_add(1, relaxed);
}

void complete(ProgressState* progress) {
    if (progress) progress::complete(*progress);
}

}  // namespace sorvane
