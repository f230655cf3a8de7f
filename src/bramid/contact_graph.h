#pragma once
// Contact graph of a labelling: how often a labelled point finds a point of
// another label within the neighbour radius, per unordered label pair.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bramid/progress_state.h"
#include "common/point_cloud.h"

namespace bramid {

// Smaller label first; the two are never equal and never negative.
struct LabelPair {
    std::int32_t first;
    std::int32_t second;

    bool operator==(const LabelPair& other) const {
        return first == other.first && second == other.second;
    }
};

struct LabelPairHash {
    std::size_t operator()(const LabelPair& key) const {
        const std::uint64_t high = static_cast<std::uint32_t>(key.first);
        const std::uint64_t low = static_cast<std::uint32_t>(key.second);
        return static_cast<std::size_t>((high << 32) | low);
    }
};

using ContactMap = std::unordered_map<LabelPair, std::int32_t, LabelPairHash>;

// One exact radius search (squared bound radius * radius) per point with a
// label >= 0, over a tree of all points. Polls `progress` for a cancel
// request at every 10000th point; returns nothing when one was seen.
std::optional<ContactMap> build_contact_map(const std::vector<cloud::Point3>& points,
                                            const std::vector<std::int32_t>& labels,
                                            float neighbor_radius,
                                            const BramidProgressState* progress);

}  // namespace bramid
