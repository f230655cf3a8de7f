#pragma once
// Wall-clock time of a call, from the steady clock.

#include <chrono>

namespace cloud {

class Stopwatch {
public:
    using Clock = std::chrono::steady_clock;

    Stopwatch() : start_(Clock::now()) {}

    // Seconds since construction, counted in whole nanoseconds.
    double seconds() const {
        const auto elapsed = Clock::now() - start_;
        return static_cast<double>(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
               1e9;
    }

private:
    Clock::time_point start_;
};

}  // namespace cloud
