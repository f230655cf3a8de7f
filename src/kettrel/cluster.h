#pragma once
// Largest radius-connected component of a set of inliers.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"

namespace kettrel {

// Buffers of largest_cluster kept between calls on one cloud, so that a call
// costs in proportion to its inliers and not to the whole cloud.
struct ClusterWorkspace {
    std::vector<std::uint8_t> marks;
    std::vector<std::uint32_t> unqueued;  // per leaf: its inliers not yet queued
    std::vector<std::size_t> component;
};

// Breadth-first components over radius links (squared distance strictly
// below `bound`) between inliers; seeds in list order, ties to the first
// component found. Members come in the order they left the queue.
std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound,
                                         ClusterWorkspace& work);

// The same with buffers of its own.
std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound);

}  // namespace kettrel
