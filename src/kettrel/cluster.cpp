#include "kettrel/cluster.h"

namespace kettrel {

namespace {

// Per point: not an inlier, inlier not yet queued, queued.
enum : std::uint8_t { kOther = 0, kInlier = 1, kVisited = 2 };

}  // namespace

std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound,
                                         ClusterWorkspace& work) {
    std::vector<std::size_t> best;
    if (inliers.empty()) return best;

    std::vector<std::size_t>& component = work.component;  // doubles as the FIFO queue
    component.clear();
    component.reserve(inliers.size());
    // Every inlier leaves a call marked as queued, so marks left over from
    // earlier calls never read as inliers of this one.
    std::vector<std::uint8_t>& state = work.marks;
    if (state.size() < cloud.points.size()) state.resize(cloud.points.size(), kOther);
    // A search passes over the leaves whose inliers are all queued.
    const std::vector<std::uint32_t>& leaf = tree.leaf_numbers();
    std::vector<std::uint32_t>& unqueued = work.unqueued;
    if (unqueued.size() <= tree.leaf_count()) unqueued.resize(tree.leaf_count() + 1, 0);
    for (std::size_t m : inliers) {
        state[m] = kInlier;
        ++unqueued[leaf[m]];
    }
    const auto queue = [&](std::size_t m) {
        state[m] = kVisited;
        --unqueued[leaf[m]];
        component.push_back(m);
    };
    const auto holds_inliers = [&](std::uint32_t l) { return unqueued[l] != 0; };

    for (std::size_t seed : inliers) {
        if (state[seed] == kVisited) continue;
        component.clear();
        queue(seed);
        for (std::size_t head = 0; head < component.size(); ++head) {
            const float* query = cloud.points[component[head]].data();
            tree.for_each_within(query, bound, holds_inliers, [&](std::size_t m, const cloud::Point3&) {
                if (state[m] == kInlier) queue(m);
            });
        }
        if (component.size() > best.size()) best.swap(component);
    }
    return best;
}

std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound) {
    ClusterWorkspace work;
    return largest_cluster(cloud, tree, inliers, bound, work);
}

}  // namespace kettrel
