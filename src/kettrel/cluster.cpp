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

    // Every inlier leaves a call marked as queued, so marks left over from
    // earlier calls never read as inliers of this one.
    std::vector<std::uint8_t>& state = work.marks;
    if (state.size() < cloud.points.size()) state.resize(cloud.points.size(), kOther);
    for (std::size_t m : inliers) state[m] = kInlier;

    std::vector<std::size_t>& component = work.component;  // doubles as the FIFO queue
    component.clear();
    component.reserve(inliers.size());
    for (std::size_t seed : inliers) {
        if (state[seed] == kVisited) continue;
        component.clear();
        component.push_back(seed);
        state[seed] = kVisited;
        for (std::size_t head = 0; head < component.size(); ++head) {
            const float* query = cloud.points[component[head]].data();
            tree.for_each_within(query, bound, [&](std::size_t m, const cloud::Point3&) {
                if (state[m] != kInlier) return;
                state[m] = kVisited;
                component.push_back(m);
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
