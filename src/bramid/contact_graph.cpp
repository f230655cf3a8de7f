#include "bramid/contact_graph.h"

#include <algorithm>
#include <cstddef>

#include "bramid/spatial_order.h"
#include "common/cloud_tree.h"

namespace bramid {

namespace {

constexpr std::size_t kCancelPollInterval = 10000;

}  // namespace

std::optional<ContactCounts> build_contact_counts(const std::vector<cloud::Point3>& points,
                                                  const std::vector<std::int32_t>& region_of,
                                                  std::size_t region_count, float neighbor_radius,
                                                  const BramidProgressState* progress) {
    // The tree and the queries run over a copy in spatial order, which keeps
    // consecutive searches in cache; the counts do not depend on the order.
    const std::vector<std::uint32_t> order = spatial_order(points);
    const std::size_t n = points.size();
    cloud::PointCloud own;
    own.points.resize(n);
    std::vector<std::int32_t> own_regions(n);
    for (std::size_t k = 0; k < n; ++k) {
        own.points[k] = points[order[k]];
        own_regions[k] = region_of[order[k]];
    }
    const cloud::PointCloudTree tree(own);
    const float bound = neighbor_radius * neighbor_radius;

    ContactCounts pairs(region_count);
    cloud::NeighborList neighbors;
    neighbors.reserve(64);
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && i % kCancelPollInterval == 0 && progress::cancelled(*progress))
            return std::nullopt;
        const std::int32_t ri = own_regions[i];
        if (ri < 0) continue;
        tree.radius_search(own.points[i].data(), bound, neighbors);
        for (const cloud::Neighbor& item : neighbors) {
            const std::size_t j = item.first;
            if (j == i) continue;
            const std::int32_t rj = own_regions[j];
            if (rj < 0 || rj == ri) continue;
            pairs.add(static_cast<std::uint32_t>(std::min(ri, rj)),
                      static_cast<std::uint32_t>(std::max(ri, rj)));
        }
    }
    pairs.finish();
    return pairs;
}

}  // namespace bramid
