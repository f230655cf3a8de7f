#pragma once
// Contact counts of unordered region pairs, added one hit at a time. Hits go
// to buffers partitioned by the smaller region id; a buffer is sorted and folded
// into its partition's sorted (pair, count) list whenever it outgrows that
// list. Memory therefore stays proportional to the number of distinct pairs
// (not of hits), and the sorting runs on small pieces that stay in cache.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bramid {

class ContactCounts {
public:
    // The counter numbers the regions by ids of the caller's choice:
    // `region_of_id` maps id k to its region index.
    explicit ContactCounts(std::vector<std::int32_t> region_of_id);

    // One hit between the regions of ids lo < hi.
    void add(std::uint32_t lo, std::uint32_t hi) {
        Part& part = parts_[lo >> kPartShift];
        if (part.hits.size() == part.hits.capacity()) grow(part);
        part.hits.push_back(static_cast<std::uint64_t>(lo) << bits_ | hi);
        if (part.hits.size() >= part.limit) fold(part);
    }

    // Folds the pending hits; call once, after the last `add`.
    void finish();

    // Number of distinct pairs (after `finish`).
    std::size_t size() const;

    // Calls f(a, b, count) once for every pair, with the region indices
    // a < b, in an order fixed by the ids; counts saturate at the int32
    // maximum. After `finish`.
    template <class F>
    void for_each(F&& f) const {
        const std::uint64_t low_mask = (std::uint64_t{1} << bits_) - 1;
        for (const Part& part : parts_)
            for (std::size_t k = 0; k < part.keys.size(); ++k) {
                const std::int32_t a = region_of_id_[part.keys[k] >> bits_];
                const std::int32_t b = region_of_id_[part.keys[k] & low_mask];
                f(a < b ? a : b, a < b ? b : a, part.counts[k]);
            }
    }

private:
    static constexpr int kPartShift = 12;  // 4096 smaller regions per partition
    static constexpr std::size_t kMinBatch = std::size_t{1} << 14;
    static constexpr std::size_t kShortList = 32;

    struct Part {
        std::vector<std::uint64_t> hits;  // unsorted, one per hit
        std::vector<std::uint64_t> keys;  // distinct pairs, ascending
        std::vector<std::int32_t> counts;
        std::size_t limit = kMinBatch;
        int folds = 0;
    };

    void grow(Part& part);
    void sort_hits(std::vector<std::uint64_t>& hits);
    void fold(Part& part);

    std::vector<std::int32_t> region_of_id_;
    int bits_;  // a key is lo << bits_ | hi
    std::vector<Part> parts_;
    std::vector<std::vector<std::uint64_t>> free_hits_;  // buffers of first folds, for reuse
    std::vector<std::uint64_t> spare_;                   // sort buffer
    std::vector<std::int32_t> run_counts_;               // run lengths of a sorted batch
    std::vector<std::size_t> starts_;                    // bucket bounds of a batch by lo
};

}  // namespace bramid
