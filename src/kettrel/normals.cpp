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
    // query itself among them, at offset zero), gathered two sum blocks at a
    // time into a buffer that stays in cache; the two blocks are summed side
    // by side, each in its own order. Queries go in the tree's leaf order,
    // which keeps consecutive searches in nearby nodes.
    std::vector<cloud::Point3> buf;
    constexpr std::size_t kBatch = 2 * cloud::kSumBlock;
    for (const std::uint32_t i : tree.leaf_order()) {
        const cloud::Point3 query = cloud.points[i];
        cloud::Scatter scatter;
        const auto take = [&](const cloud::Point3* p, std::size_t) { scatter.add_two_blocks(p, query); };
        std::size_t total = 0;
        const std::size_t left = tree.gather_batches(query.data(), bound, buf, kBatch, take, total);
        scatter.add_run(buf.data(), left, query);
        set_normal(scatter, cloud.normals[i]);
    }
}

}  // namespace kettrel
