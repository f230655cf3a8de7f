#pragma once
// Per-point normals from radius neighbourhoods.

#include "common/cloud_tree.h"
#include "common/point_cloud.h"

namespace kettrel {

// Resizes `normals` to one per point (new entries (0, 0, 1)) and sets each
// point with at least three found points to the smallest principal axis of
// its neighbours' offsets from it. The neighbours are the points whose
// squared distance is below `bound` (itself squared).
void estimate_normals(cloud::PointCloud& cloud, const cloud::PointCloudTree& tree, float bound);

}  // namespace kettrel
