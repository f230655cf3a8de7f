#include "bramid/contact_graph.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "bramid/spatial_order.h"
#include "common/cloud_tree.h"
#include "common/huge_pages.h"

namespace bramid {

namespace {

constexpr std::size_t kCancelPollInterval = 10000;
constexpr std::size_t kPrefetchAhead = 32;  // points

}  // namespace

std::optional<ContactCounts> build_contact_counts(const std::vector<cloud::Point3>& points,
                                                  const std::vector<std::int32_t>& region_of,
                                                  std::size_t region_count, float neighbor_radius,
                                                  const BramidProgressState* progress) {
    // The tree and the queries run over a copy in spatial order, which keeps
    // consecutive searches in cache; the counts do not depend on the order.
    // Regions get ids in order of their first point in that order, so that
    // with small regions consecutive searches add to the same partition of
    // the counts.
    const std::vector<std::uint32_t> order = spatial_order(points);
    const std::size_t n = points.size();
    cloud::PointCloud own;
    cloud::reserve_large_pages(own.points, n);
    own.points.resize(n);
    std::vector<std::int32_t> own_ids(n, -1);
    std::vector<std::int32_t> id_of_region(region_count, -1);
    std::vector<std::int32_t> region_of_id;
    region_of_id.reserve(region_count);
    for (std::size_t k = 0; k < n; ++k) {
        if (k + kPrefetchAhead < n) {  // the gathers are random: start them early
            __builtin_prefetch(points[order[k + kPrefetchAhead]].data());
            __builtin_prefetch(&region_of[order[k + kPrefetchAhead]]);
        }
        own.points[k] = points[order[k]];
        const std::int32_t r = region_of[order[k]];
        if (r < 0) continue;
        std::int32_t& id = id_of_region[static_cast<std::size_t>(r)];
        if (id < 0) {
            id = static_cast<std::int32_t>(region_of_id.size());
            region_of_id.push_back(r);
        }
        own_ids[k] = id;
    }
    id_of_region = {};
    const cloud::PointCloudTree tree(own);
    const float bound = neighbor_radius * neighbor_radius;

    ContactCounts pairs(std::move(region_of_id));
    cloud::NeighborList neighbors;
    neighbors.reserve(64);
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && i % kCancelPollInterval == 0 && progress::cancelled(*progress))
            return std::nullopt;
        const std::int32_t id_i = own_ids[i];
        if (id_i < 0) continue;
        tree.radius_search(own.points[i].data(), bound, neighbors);
        for (const cloud::Neighbor& item : neighbors) {
            const std::size_t j = item.first;
            if (j == i) continue;
            const std::int32_t id_j = own_ids[j];
            if (id_j < 0 || id_j == id_i) continue;
            pairs.add(static_cast<std::uint32_t>(std::min(id_i, id_j)),
                      static_cast<std::uint32_t>(std::max(id_i, id_j)));
        }
    }
    pairs.finish();
    return pairs;
}

}  // namespace bramid
