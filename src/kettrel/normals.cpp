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
    // Queries go in pairs, in the tree's leaf order, which keeps consecutive
    // searches in nearby nodes. Each pair's neighbours are copied out in the
    // order the search finds them (the query itself among them, at offset
    // zero), then the two scatter sums run side by side, each in its own
    // order: their adds overlap.
    const std::vector<std::uint32_t> order = tree.leaf_order();
    std::vector<cloud::Point3> found[2];
    for (std::size_t k = 0; k < order.size(); k += 2) {
        const std::size_t pair = k + 1 < order.size() ? 2 : 1;
        cloud::Scatter scatter[2];
        std::size_t count[2] = {0, 0};
        for (std::size_t j = 0; j < pair; ++j)
            count[j] = tree.gather_within(cloud.points[order[k + j]].data(), bound, found[j]);
        const cloud::Point3 last = cloud.points[order[k + pair - 1]];
        cloud::Scatter::add_runs(scatter[0], found[0].data(), count[0], cloud.points[order[k]],
                                 scatter[1], found[1].data(), pair == 2 ? count[1] : 0, last);
        for (std::size_t j = 0; j < pair; ++j) set_normal(scatter[j], cloud.normals[order[k + j]]);
    }
}

}  // namespace kettrel
