#include "sorvane/worker_count.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace sorvane {
namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

std::size_t hardware_threads() { return std::max(std::thread::hardware_concurrency(), 1u); }

#if defined(__linux__)

// The CPUs in the calling thread's affinity mask, 0 when it cannot be read.
// The set doubles until it is as large as the kernel's mask.
std::size_t affinity_cpus() {
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return 0;
        const std::size_t size = CPU_ALLOC_SIZE(cpus);
        const bool read = sched_getaffinity(0, size, set) == 0;
        const int error = errno;
        const int count = read ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (read) return static_cast<std::size_t>(count);
        if (error != EINVAL) return 0;
    }
    return 0;
}

// The CPUs that `quota` microseconds per `period` keep busy, rounded up;
// kNoLimit unless both are positive.
std::size_t quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return kNoLimit;
    return static_cast<std::size_t>(quota / period + (quota % period != 0));
}

// cgroup v2: cpu.max holds "max <period>" or "<quota> <period>".
std::size_t v2_limit(const std::string& dir) {
    std::ifstream in(dir + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(in >> quota >> period) || quota == "max") return kNoLimit;
    char* end = nullptr;
    const long long value = std::strtoll(quota.c_str(), &end, 10);
    return *end == '\0' ? quota_cpus(value, period) : kNoLimit;
}

// cgroup v1: a quota of -1 means none.
std::size_t v1_limit(const std::string& dir) {
    long long quota = -1, period = 0;
    std::ifstream(dir + "/cpu.cfs_quota_us") >> quota;
    std::ifstream(dir + "/cpu.cfs_period_us") >> period;
    return quota_cpus(quota, period);
}

// The lowest limit in the directory of `path` under `root` and in those of
// its ancestors up to `root`, since a parent's quota binds its children too.
// Where the hierarchy is mounted from the process's own cgroup down (a
// container), the deeper directories are missing and `root` is that cgroup.
template <class Limit>
std::size_t lowest_on_path(const std::string& root, std::string path, Limit limit_of) {
    std::size_t lowest = kNoLimit;
    for (;;) {
        lowest = std::min(lowest, limit_of(root + path));
        if (path.empty() || path == "/") return lowest;
        const std::size_t slash = path.find_last_of('/');
        path.resize(slash == std::string::npos ? 0 : slash);
    }
}

bool lists_cpu(const std::string& controllers) {
    return ("," + controllers + ",").find(",cpu,") != std::string::npos;
}

// The CPUs the quotas of the process's cgroups allow, from the lines
// "<id>:<controllers>:<path>" of /proc/self/cgroup; v2's line has no
// controllers.
std::size_t cgroup_cpu_limit() {
    std::ifstream in("/proc/self/cgroup");
    std::size_t lowest = kNoLimit;
    for (std::string line; std::getline(in, line);) {
        const std::size_t first = line.find(':');
        const std::size_t second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            lowest = std::min(lowest, lowest_on_path("/sys/fs/cgroup", path, v2_limit));
        } else if (lists_cpu(controllers)) {
            for (const char* root : {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct"})
                lowest = std::min(lowest, lowest_on_path(root, path, v1_limit));
        }
    }
    return lowest;
}

#endif

}  // namespace

std::size_t usable_cpu_count() {
#if defined(__linux__)
    const std::size_t mask = affinity_cpus();
    const std::size_t cpus = mask ? mask : hardware_threads();
    return std::max<std::size_t>(std::min(cpus, cgroup_cpu_limit()), 1);
#else
    return hardware_threads();
#endif
}

}  // namespace sorvane
