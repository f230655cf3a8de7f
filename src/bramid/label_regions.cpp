/*
 * Groups points by label by packing each non-negative label above its point index into one 64-bit
 * key. Only the label bits are radix sorted, and then a single walk over the sorted keys fills
 * labels, offsets, members and region_of. The keys are pushed in index order and the sort is
 * stable, so members stay ascending within each region.
 */
#include "bramid/label_regions.h"

#include "bramid/radix_sort.h"
#include "common/bit_width.h"

namespace bramid {

namespace {

constexpr int kIndexBits = 32;  // a key is label << kIndexBits | point index
constexpr std::size_t kPrefetchAhead = 32;

}  // namespace

LabelRegions group_by_label(const std::vector<std::int32_t>& labels) {
    LabelRegions out;
    out.region_of.assign(labels.size(), -1);
    std::vector<std::uint64_t> keys;
    keys.reserve(labels.size());
    std::uint64_t top = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] < 0) continue;
        const auto l = static_cast<std::uint64_t>(labels[i]);
        top |= l;
        keys.push_back(l << kIndexBits | i);
    }
    // top is the OR of all labels, so its bit width bounds every label. For example, labels {3, 5}
    // give top 7, width 3, and a sort over bits 32 to 35 only; the index bits below keep their
    // insertion order.
    radix_sort_bits(keys, kIndexBits, kIndexBits + cloud::bit_width(top));

    out.members.resize(keys.size());
    out.offsets.push_back(0);
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k + kPrefetchAhead < keys.size()) {  // the writes below land anywhere
            const auto ahead = static_cast<std::uint32_t>(keys[k + kPrefetchAhead]);
            __builtin_prefetch(&out.region_of[ahead], 1);
        }
        const auto label = static_cast<std::int32_t>(keys[k] >> kIndexBits);
        if (out.labels.empty() || out.labels.back() != label) {
            // offsets already holds 0 for the first region, so only later regions push their
            // start. The push after the loop closes the last region, giving labels.size() + 1
            // entries, or just {0} when no label is non-negative.
            if (!out.labels.empty()) out.offsets.push_back(k);
            out.labels.push_back(label);
        }
        const auto point = static_cast<std::uint32_t>(keys[k]);
        out.members[k] = point;
        out.region_of[point] = static_cast<std::int32_t>(out.labels.size() - 1);
    }
    if (!out.labels.empty()) out.offsets.push_back(keys.size());
    return out;
}

}  // namespace bramid
