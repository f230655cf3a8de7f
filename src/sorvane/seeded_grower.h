#pragma once
// Deterministic growth of one region from a chosen seed over a whole cloud.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/params.h"
#include "sorvane/region.h"

namespace sorvane {

// What a SeededGrower holds for its life; grow only reads it.
struct SeededGrowerSession {
    cloud::PointCloud cloud;
    std::unique_ptr<cloud::PointCloudTree> tree;
    SorvaneParams params;
};

// The region grown from `seed`; its members are empty when the seed fails
// gating or the region ends below tau. The seed is never pruned.
Region grow_from_seed(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                      std::size_t seed, const SorvaneParams& params);

// The same members, ascending, without building the region record.
std::vector<std::uint32_t> grow_seed_members(const cloud::PointCloud& cloud,
                                             const cloud::PointCloudTree& tree, std::size_t seed,
                                             const SorvaneParams& params);

}  // namespace sorvane
