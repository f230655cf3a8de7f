#include "kettrel/normals.h"

#include <cstddef>
#include <cstdint>

#include "common/scatter.h"
#include "kettrel/plane_fit.h"

namespace kettrel {

void estimate_normals(cloud::PointCloud& cloud, const cloud::PointCloudTree& tree, float bound) {
    const std::size_t n = cloud.points.size();
    cloud.normals.resize(n, cloud::Point3{0.0f, 0.0f, 1.0f});
    // Each normal depends only on its own neighbourhood; visiting the points
    // in the tree's leaf order keeps consecutive searches in nearby nodes.
    for (const std::uint32_t i : tree.leaf_order()) {
        const cloud::Point3 query = cloud.points[i];
        // The offsets' scatter matrix, summed in the order the search finds
        // the neighbours (the query itself among them, at offset zero).
        cloud::Scatter scatter;
        const auto add_leaf = [&](const cloud::Point3* pts, const std::uint32_t* hits,
                                  std::size_t count) {
            const auto hit = [&](std::size_t h) -> const cloud::Point3& { return pts[hits[h]]; };
            scatter.add_each(count, hit, query);
        };
        tree.for_each_leaf_within(query.data(), bound, add_leaf);
        if (scatter.count() < 3) continue;
        float normal[3];
        if (smallest_unit_axis(scatter.matrix(), normal))
            cloud.normals[i] = cloud::Point3{normal[0], normal[1], normal[2]};
    }
}

}  // namespace kettrel
