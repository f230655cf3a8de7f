#pragma once
// Runs a loop over [0, n) as contiguous blocks, one per hardware thread, for
// passes over every point whose blocks write disjoint outputs. Small loops
// run on the calling thread. A block that cannot get a thread runs on the
// calling thread; the first exception leaves after every thread is joined.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace cloud {

// Blocks for `n` items of which each thread should get at least `grain`.
inline std::size_t block_count(std::size_t n, std::size_t grain = std::size_t{1} << 15) {
    const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    return std::max<std::size_t>(1, std::min(cores, n / std::max<std::size_t>(grain, 1)));
}

// Calls body(block, begin, end) for each of `blocks` contiguous ranges
// covering [0, n) in order.
template <class Body>
void parallel_blocks(std::size_t n, std::size_t blocks, const Body& body) {
    const auto bounds = [n, blocks](std::size_t b) { return n / blocks * b + std::min(b, n % blocks); };
    std::exception_ptr error;
    std::mutex error_mutex;
    const auto run = [&](std::size_t b) {
        try {
            body(b, bounds(b), bounds(b + 1));
        } catch (...) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(blocks > 0 ? blocks - 1 : 0);
    std::size_t inline_from = blocks;
    for (std::size_t b = 1; b < blocks; ++b) {
        try {
            threads.emplace_back(run, b);
        } catch (...) {
            inline_from = b;
            break;
        }
    }
    if (blocks > 0) run(0);
    for (std::size_t b = inline_from; b < blocks; ++b) run(b);
    for (std::thread& t : threads) t.join();
    if (error) std::rethrow_exception(error);
}

}  // namespace cloud
