#pragma once
// Largest radius-connected component of a set of inliers.

#include <cstddef>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"

namespace kettrel {

// Breadth-first components over radius links (squared distance strictly
// below `bound`) between inliers; seeds in list order, ties to the first
// component found. Members come in the order they left the queue.
std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound);

}  // namespace kettrel
