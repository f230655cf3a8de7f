#pragma once
// The part that every progress record of kettrel and bramid shares: the
// fields `done`, `total`, `cancel_requested`, `mutex` and `stage`, first and
// in that order, and the operations on them. Counters and the cancel flag are
// relaxed atomics read and written without the lock; `stage` is under it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace progress {

// Stores done = 0, total, cancel = false, then stage = "Idle" under the
// lock. The caller may reset its own fields in the same hold of the lock.
template <class Record, class Extra>
void reset_common(Record& r, std::int64_t total, Extra&& extra) {
    r.done.store(0, std::memory_order_relaxed);
    r.total.store(total, std::memory_order_relaxed);
    r.cancel_requested.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(r.mutex);
    r.stage = "Idle";
    extra(r);
}

template <class Record>
void reset_common(Record& r, std::int64_t total) {
    reset_common(r, total, [](Record&) {});
}

template <class Record>
void request_cancel(Record& r) { r.cancel_requested.store(true, std::memory_order_relaxed); }

template <class Record>
bool cancelled(const Record& r) { return r.cancel_requested.load(std::memory_order_relaxed); }

template <class Record>
std::int64_t done(const Record& r) { return r.done.load(std::memory_order_relaxed); }

template <class Record>
std::int64_t total(const Record& r) { return r.total.load(std::memory_order_relaxed); }

template <class Record>
std::string stage(Record& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.stage;
}

}  // namespace progress
