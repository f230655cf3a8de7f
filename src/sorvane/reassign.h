#pragma once
// Leftover reassignment: points without a region join a neighbouring region
// whose plane they lie close to (first whole components, then single points),
// and what is still left can become new clusters of the label array.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/params.h"
#include "sorvane/region.h"

namespace sorvane {

// Places points of `unassigned` into `regions`, updating `point_region`
// (point -> region index) and, when given, `labels`. With `new_clusters` and
// `labels`, the points still left become new clusters numbered from one more
// than the largest label.
void reassign_leftovers(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                        std::unordered_map<std::size_t, std::size_t>& point_region,
                        std::unordered_set<std::size_t>& unassigned, std::vector<Region>& regions,
                        const SorvaneParams& params, std::vector<std::int32_t>* labels,
                        bool new_clusters);

// The whole-cloud pass after reconciliation: every point with a negative
// label is offered to `regions` (label = region index), and the rest become
// new clusters. Afterwards every label is 0 or more.
void reassign_unlabelled(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                         std::vector<Region>& regions, const SorvaneParams& params,
                         std::vector<std::int32_t>& labels);

}  // namespace sorvane
