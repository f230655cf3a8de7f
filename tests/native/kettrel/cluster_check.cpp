// Compares largest_cluster, run many times with one workspace as the plane
// search runs it, with a plain breadth-first search over radius_search and
// hash sets, on random inlier lists of one cloud.
//   cluster_check SEED
// The cloud: three patches of one plane, some points in between and
// duplicates, a NaN and an infinite row. Each call takes a random subset in
// random order (a NaN or infinite row among them now and then) and one of
// several bounds. Prints one "name value" line each:
//   calls      the calls made
//   members    the members of all the clusters the reference returned
//   differing  the calls whose cluster (members and order) differs
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <limits>
#include <random>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "kettrel/cluster.h"

namespace {

cloud::PointCloud make_cloud(std::mt19937& gen) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    cloud::PointCloud pc;
    for (const float x0 : {0.0f, 1.3f, 2.6f})
        for (int i = 0; i < 1500; ++i) pc.points.push_back({x0 + u(gen), u(gen), 0.0f});
    for (int i = 0; i < 300; ++i) pc.points.push_back({3.6f * u(gen), u(gen), 0.01f * u(gen)});
    for (int i = 0; i < 200; ++i) pc.points.push_back(pc.points[gen() % pc.points.size()]);
    pc.points.push_back({std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.0f});
    pc.points.push_back({std::numeric_limits<float>::infinity(), 0.5f, 0.0f});
    return pc;
}

std::vector<std::size_t> reference(const cloud::PointCloud& pc, const cloud::PointCloudTree& tree,
                                   const std::vector<std::size_t>& inliers, float bound) {
    const std::unordered_set<std::size_t> inlier_set(inliers.begin(), inliers.end());
    std::unordered_set<std::size_t> visited;
    std::vector<std::size_t> best;
    cloud::NeighborList found;
    for (const std::size_t seed : inliers) {
        if (visited.count(seed)) continue;
        std::vector<std::size_t> component;
        std::deque<std::size_t> queue{seed};
        visited.insert(seed);
        while (!queue.empty()) {
            const std::size_t a = queue.front();
            queue.pop_front();
            component.push_back(a);
            tree.radius_search(pc.points[a].data(), bound, found);
            for (const auto& item : found)
                if (inlier_set.count(item.first) && visited.insert(item.first).second)
                    queue.push_back(item.first);
        }
        if (component.size() > best.size()) best = component;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    std::mt19937 gen(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)));
    const cloud::PointCloud pc = make_cloud(gen);
    const cloud::PointCloudTree tree(pc);
    const float bounds[] = {0.0004f, 0.0025f, 0.01f};
    kettrel::ClusterWorkspace work;
    std::size_t calls = 0, members = 0, differing = 0;
    std::vector<std::size_t> order(pc.points.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int round = 0; round < 60; ++round) {
        std::shuffle(order.begin(), order.end(), gen);
        const std::size_t count = gen() % order.size();
        const std::vector<std::size_t> inliers(order.begin(), order.begin() + count);
        const float bound = bounds[gen() % 3];
        const std::vector<std::size_t> want = reference(pc, tree, inliers, bound);
        ++calls;
        members += want.size();
        differing += kettrel::largest_cluster(pc, tree, inliers, bound, work) == want ? 0 : 1;
    }
    std::printf("calls %zu\nmembers %zu\ndiffering %zu\n", calls, members, differing);
    return 0;
}
