#pragma once
// The regions of a labelling: one per distinct label >= 0, numbered in
// ascending label order, with their member points.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bramid {

struct LabelRegions {
    std::vector<std::int32_t> labels;     // region index -> label, ascending
    std::vector<std::int32_t> region_of;  // point -> region index, -1 for a negative label
    std::vector<std::size_t> offsets;     // region a owns members[offsets[a] .. offsets[a + 1])
    std::vector<std::uint32_t> members;   // point indices, ascending within a region
};

// Groups the points by label with one stable sort. Fewer than 2^32 points.
LabelRegions group_by_label(const std::vector<std::int32_t>& labels);

}  // namespace bramid
