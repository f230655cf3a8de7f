#include "kettrel/normals.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/scatter.h"
#include "kettrel/plane_fit.h"

namespace kettrel {

namespace {

// The smallest principal axis of at least three found points' offsets.
void set_normal(const cloud::Scatter& scatter, cloud::Point3& normal) {
    if (scatter.count() < 3) return;
    float axis[3];
    if (smallest_unit_axis(scatter.matrix(), axis)) normal = cloud::Point3{axis[0], axis[1], axis[2]};
}

}  // namespace

void estimate_normals(cloud::PointCloud& cloud, const cloud::PointCloudTree& tree, float bound) {
    const std::size_t n = cloud.points.size();
    cloud.normals.resize(n, cloud::Point3{0.0f, 0.0f, 1.0f});
    // Each query's neighbours come in the order the search finds them (the
    // query itself among them, at offset zero). Where the previous query
    // found many, the box walk gathers them into a buffer that is handed
    // over four sum blocks at a time, and the four blocks are summed side by
    // side, each in its own order; else the index's walk hands them over a
    // leaf at a time. Both give the same sums. Queries go in the tree's leaf
    // order, which keeps consecutive searches in nearby nodes.
    std::vector<cloud::Point3> buf;
    constexpr std::size_t kBatch = 4 * cloud::kSumBlock;
    std::size_t last = 0;
    for (const std::uint32_t i : tree.leaf_order()) {
        const cloud::Point3 query = cloud.points[i];
        cloud::Scatter scatter;
        if (last >= cloud::PointCloudTree::kBoxWalkMin) {
            const auto take = [&](const cloud::Point3* p, std::size_t n) { scatter.add_run(p, n, query); };
            const std::size_t left = tree.gather_batches(query.data(), bound, buf, kBatch, take, last);
            scatter.add_run(buf.data(), left, query);
        } else {
            const auto add_leaf = [&](const cloud::Point3* pts, const std::uint32_t* hits, std::size_t count) {
                const auto hit = [&](std::size_t h) -> const cloud::Point3& { return pts[hits[h]]; };
                scatter.add_each(count, hit, query);
            };
            tree.for_each_leaf_within(query.data(), bound, add_leaf);
            last = static_cast<std::size_t>(scatter.count());
        }
        set_normal(scatter, cloud.normals[i]);
    }
}

}  // namespace kettrel
