#include "bramid/contact_counts.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "bramid/radix_sort.h"

namespace bramid {

namespace {

constexpr std::int64_t kMostCount = std::numeric_limits<std::int32_t>::max();

std::int32_t saturated(std::int64_t count) {
    return static_cast<std::int32_t>(std::min(count, kMostCount));
}

int index_bits(std::size_t region_count) {
    int bits = 1;
    while ((std::size_t{1} << bits) < region_count) ++bits;
    return bits;
}

}  // namespace

ContactCounts::ContactCounts(std::vector<std::int32_t> region_of_id)
    : region_of_id_(std::move(region_of_id)),
      bits_(index_bits(region_of_id_.size())),
      parts_((region_of_id_.size() >> kPartShift) + 1) {}

// Hits usually reach a partition in one stretch of the searches, then only
// a few stragglers: a buffer freed by a first fold goes to the next partition
// that fills for the first time, while a partition that keeps filling after
// its first fold is busy and keeps its own.
void ContactCounts::grow(Part& part) {
    if (part.folds == 0 && part.hits.capacity() == 0 && !free_hits_.empty()) {
        part.hits.swap(free_hits_.back());
        free_hits_.pop_back();
        return;
    }
    part.hits.reserve(std::max<std::size_t>(1024, 2 * part.hits.capacity()));
}

// The partition fixes the high bits of lo: one counting pass by its low
// bits, then each lo's hits by hi, short lists by insertion.
void ContactCounts::sort_hits(std::vector<std::uint64_t>& hits) {
    const std::size_t size = hits.size();
    spare_.resize(size);
    starts_.assign((std::size_t{1} << kPartShift) + 1, 0);
    const std::uint64_t lo_mask = (std::uint64_t{1} << kPartShift) - 1;
    for (const std::uint64_t key : hits) ++starts_[((key >> bits_) & lo_mask) + 1];
    for (std::size_t d = 1; d < starts_.size(); ++d) starts_[d] += starts_[d - 1];
    for (const std::uint64_t key : hits) spare_[starts_[(key >> bits_) & lo_mask]++] = key;
    // starts_[d] is now the end of bucket d.
    std::size_t first = 0;
    for (std::size_t d = 0; d + 1 < starts_.size(); ++d) {
        const std::size_t last = starts_[d];
        std::uint64_t* bucket = spare_.data();
        if (last - first <= kShortList) {
            for (std::size_t k = first + 1; k < last; ++k) {
                const std::uint64_t key = bucket[k];
                std::size_t at = k;
                for (; at > first && bucket[at - 1] > key; --at) bucket[at] = bucket[at - 1];
                bucket[at] = key;
            }
        } else {
            radix_sort_bits(bucket + first, bucket + last, hits.data() + first, 0, bits_);
        }
        first = last;
    }
    hits.swap(spare_);  // the buffers trade places; both keep their capacity
}

void ContactCounts::fold(Part& part) {
    std::vector<std::uint64_t>& hits = part.hits;
    sort_hits(hits);

    // Runs of equal hits become distinct keys at the front of `hits`, with
    // their lengths in `run_counts_`.
    run_counts_.resize(std::max(run_counts_.size(), hits.size()));
    std::size_t runs = 0;
    for (std::size_t k = 0; k < hits.size();) {
        std::size_t end = k + 1;
        while (end < hits.size() && hits[end] == hits[k]) ++end;
        hits[runs] = hits[k];
        run_counts_[runs++] = saturated(static_cast<std::int64_t>(end - k));
        k = end;
    }

    // Merge the runs into the partition's list in place, from the back.
    std::size_t fresh = runs;
    for (std::size_t i = 0, j = 0; i < part.keys.size() && j < runs;) {
        if (part.keys[i] < hits[j]) {
            ++i;
        } else if (hits[j] < part.keys[i]) {
            ++j;
        } else {
            --fresh;
            ++i;
            ++j;
        }
    }
    std::size_t i = part.keys.size();
    std::size_t j = runs;
    std::size_t w = i + fresh;
    part.keys.resize(w);
    part.counts.resize(w);
    while (j > 0) {
        const std::uint64_t key = hits[j - 1];
        --w;
        if (i > 0 && part.keys[i - 1] > key) {
            part.keys[w] = part.keys[i - 1];
            part.counts[w] = part.counts[i - 1];
            --i;
            continue;
        }
        std::int64_t count = run_counts_[j - 1];
        if (i > 0 && part.keys[i - 1] == key) count += part.counts[--i];
        part.keys[w] = key;
        part.counts[w] = saturated(count);
        --j;
    }
    hits.clear();
    if (part.folds++ == 0) free_hits_.emplace_back().swap(hits);
    part.limit = std::max(kMinBatch, part.keys.size());
}

void ContactCounts::finish() {
    for (Part& part : parts_) {
        if (!part.hits.empty()) fold(part);
        part.hits = {};
    }
    free_hits_ = {};
    spare_ = {};
    run_counts_ = {};
    starts_ = {};
}

std::size_t ContactCounts::size() const {
    std::size_t total = 0;
    for (const Part& part : parts_) total += part.keys.size();
    return total;
}

}  // namespace bramid
