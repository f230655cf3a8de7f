#pragma once
// Contact graph of a labelling: how often a labelled point finds a point of
// another region within the neighbour radius, per unordered region pair.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bramid/contact_counts.h"
#include "bramid/progress_state.h"
#include "common/point_cloud.h"

namespace bramid {

// One exact radius search (squared bound radius * radius) per point with a
// region (`region_of` >= 0), over a tree of all points; every hit on a point
// of another region counts 1 for the pair. Polls `progress` for a cancel
// request at every 10000th search position; returns nothing when one was seen.
std::optional<ContactCounts> build_contact_counts(const std::vector<cloud::Point3>& points,
                                                  const std::vector<std::int32_t>& region_of,
                                                  std::size_t region_count, float neighbor_radius,
                                                  const BramidProgressState* progress);

}  // namespace bramid
