#include "kettrel/cluster.h"

#include <cstdint>

namespace kettrel {

std::vector<std::size_t> largest_cluster(const cloud::PointCloud& cloud,
                                         const cloud::PointCloudTree& tree,
                                         const std::vector<std::size_t>& inliers, float bound) {
    std::vector<std::size_t> best;
    if (inliers.empty()) return best;

    // Per point: 0 not an inlier, 1 inlier not yet queued, 2 queued.
    enum : std::uint8_t { kOther = 0, kInlier = 1, kVisited = 2 };
    std::vector<std::uint8_t> state(cloud.points.size(), kOther);
    for (std::size_t m : inliers) state[m] = kInlier;

    std::vector<std::size_t> component;  // doubles as the FIFO queue
    component.reserve(inliers.size());
    cloud::NeighborList found;
    for (std::size_t seed : inliers) {
        if (state[seed] == kVisited) continue;
        component.clear();
        component.push_back(seed);
        state[seed] = kVisited;
        for (std::size_t head = 0; head < component.size(); ++head) {
            tree.radius_search(cloud.points[component[head]].data(), bound, found);
            for (const cloud::Neighbor& item : found) {
                if (state[item.first] != kInlier) continue;
                state[item.first] = kVisited;
                component.push_back(item.first);
            }
        }
        if (component.size() > best.size()) best.swap(component);
    }
    return best;
}

}  // namespace kettrel
