#pragma once
// The native part of segment_planar_regions, from the chunk plan to the
// final labels: the chunks grown on a bounded set of worker threads,
// reconciliation, global leftover reassignment. Touches no Python object; the caller releases the
// interpreter lock around it.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/chunks.h"
#include "sorvane/params.h"
#include "sorvane/progress_state.h"
#include "sorvane/reconcile.h"

namespace sorvane {

struct SegmentSettings {
    SorvaneParams params;
    ChunkingParams chunking;
    MergeParams merge;
    bool local_reassign_enabled = true;
    bool global_reassign_enabled = true;
    bool use_cloud_normals = false;  // else each chunk worker estimates its halo's normals
};

struct SegmentCounts {
    std::size_t num_chunks = 0;
    std::size_t num_regions_pre_merge = 0;
    std::size_t num_regions_post_merge = 0;
    std::size_t num_unassigned = 0;
};

// Fills `labels` (N entries of -1 on entry) and prints the Stage 1 (compute
// mode) to Stage 5 lines. The first error of any chunk is rethrown after
// all workers have been joined; an explicit grid too fine for the cloud
// raises std::invalid_argument before Stage 2.
SegmentCounts run_segmentation(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                               const SegmentSettings& settings, ProgressState* progress,
                               std::vector<std::int32_t>& labels);

}  // namespace sorvane
