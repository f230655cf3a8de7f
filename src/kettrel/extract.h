#pragma once
// Sequential plane extraction: one RANSAC search per plane over the points
// not yet labelled, each accepted plane cut to its largest cluster.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "kettrel/params.h"
#include "kettrel/plane_fit.h"

namespace kettrel {

struct KettrelResult {
    std::vector<std::int32_t> labels;  // -1, or the index into `planes`
    std::vector<PlaneModel> planes;    // in order of acceptance
    bool cancelled = false;
};

struct KettrelRuntime {
    std::string stage;
    std::uint64_t planes_found = 0;
    std::uint64_t active_points_remaining = 0;
    std::uint64_t current_best_support = 0;
    std::uint64_t points_assigned = 0;
    bool finished = false;
};

// Returns false to stop the run.
using ProgressCallback = std::function<bool(const KettrelRuntime&)>;

// `cloud` carries one normal per point; `params` are clamped.
KettrelResult extract_planes(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                             const KettrelParams& params, const ProgressCallback& callback);

}  // namespace kettrel
