#pragma once
// How many threads a process can keep running at once: the CPUs it may be
// scheduled on, fewer where a cgroup CPU quota allows less.

#include <cstddef>

namespace sorvane {

// The CPUs in the calling thread's affinity mask (which the threads it starts
// inherit), or the hardware threads where the mask cannot be read; capped by
// the CPU quota of the process's cgroup and of each of its ancestors, rounded
// up. At least 1.
std::size_t usable_cpu_count();

}  // namespace sorvane
