#pragma once
// The floor that keeps a divisor away from zero.

namespace cloud {

// v when it is above 1e-8, else 1e-8 (also for NaN).
inline float floor_1e8(float v) { return v > 1e-8f ? v : 1e-8f; }

}  // namespace cloud
