#include "bramid/contact_counts.h"

#include <algorithm>
#include <limits>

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

ContactCounts::ContactCounts(std::size_t region_count)
    : bits_(index_bits(region_count)), parts_((region_count >> kPartShift) + 1) {}

void ContactCounts::fold(Part& part) {
    std::vector<std::uint64_t>& hits = part.hits;
    spare_.resize(std::max(spare_.size(), hits.size()));
    radix_sort_bits(hits.data(), hits.data() + hits.size(), spare_.data(), 0, 2 * bits_);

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
    part.limit = std::max(kMinBatch, part.keys.size());
}

void ContactCounts::finish() {
    for (Part& part : parts_) {
        if (!part.hits.empty()) fold(part);
        part.hits = {};
    }
    spare_ = {};
    run_counts_ = {};
}

std::size_t ContactCounts::size() const {
    std::size_t total = 0;
    for (const Part& part : parts_) total += part.keys.size();
    return total;
}

}  // namespace bramid
