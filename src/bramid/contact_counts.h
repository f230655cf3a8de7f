#pragma once
// Contact counts of unordered region pairs, added one hit at a time. Hits go
// to buffers partitioned by the smaller region; a buffer is sorted and folded
// into its partition's sorted (pair, count) list whenever it outgrows that
// list. Memory therefore stays proportional to the number of distinct pairs
// (not of hits), and the sorting runs on small pieces that stay in cache.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bramid {

class ContactCounts {
public:
    explicit ContactCounts(std::size_t region_count);

    // One hit between the regions lo < hi.
    void add(std::uint32_t lo, std::uint32_t hi) {
        Part& part = parts_[lo >> kPartShift];
        part.hits.push_back(static_cast<std::uint64_t>(lo) << bits_ | hi);
        if (part.hits.size() >= part.limit) fold(part);
    }

    // Folds the pending hits; call once, after the last `add`.
    void finish();

    // Number of distinct pairs (after `finish`).
    std::size_t size() const;

    // Calls f(first, second, count) for every pair, first < second, in
    // ascending order of (first, second); counts saturate at the int32
    // maximum. After `finish`.
    template <class F>
    void for_each(F&& f) const {
        const std::uint64_t low_mask = (std::uint64_t{1} << bits_) - 1;
        for (const Part& part : parts_)
            for (std::size_t k = 0; k < part.keys.size(); ++k)
                f(static_cast<std::int32_t>(part.keys[k] >> bits_),
                  static_cast<std::int32_t>(part.keys[k] & low_mask), part.counts[k]);
    }

private:
    static constexpr int kPartShift = 12;  // 4096 smaller regions per partition
    static constexpr std::size_t kMinBatch = std::size_t{1} << 16;

    struct Part {
        std::vector<std::uint64_t> hits;  // unsorted, one per hit
        std::vector<std::uint64_t> keys;  // distinct pairs, ascending
        std::vector<std::int32_t> counts;
        std::size_t limit = kMinBatch;
    };

    void fold(Part& part);

    int bits_;  // a key is lo << bits_ | hi
    std::vector<Part> parts_;
    std::vector<std::uint64_t> spare_;      // radix sort buffer
    std::vector<std::int32_t> run_counts_;  // run lengths of a sorted batch
};

}  // namespace bramid
