#pragma once
// The part that every progress record shares, and the operations on it. A
// record derives from Counters (or from Staged, which adds the stage text),
// so these fields come first and in this order. The counters and the cancel
// flag are relaxed atomics read and written without the lock; `mutex`
// guards the record's other fields.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace progress {

struct Counters {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancel_requested{false};
    std::mutex mutex;
};

struct Staged : Counters {
    std::string stage = "Idle";  // under `mutex`
};

// Stores done = 0, total and cancel = false, then calls `locked` under the
// lock, where the caller resets its own fields.
template <class Record, class Locked>
void reset_counters(Record& r, std::int64_t total, Locked&& locked) {
    r.done.store(0, std::memory_order_relaxed);
    r.total.store(total, std::memory_order_relaxed);
    r.cancel_requested.store(false, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(r.mutex);
    locked(r);
}

// The same for a Staged record, with stage = "Idle" first under the lock.
template <class Record, class Extra>
void reset_common(Record& r, std::int64_t total, Extra&& extra) {
    reset_counters(r, total, [&extra](Record& s) {
        s.stage = "Idle";
        extra(s);
    });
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

// done = total.
template <class Record>
void complete(Record& r) {
    r.done.store(r.total.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

template <class Record>
std::string stage(Record& r) {
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.stage;
}

}  // namespace progress
