#include "bramid/contact_graph.h"

#include <limits>

#include "bramid/spatial_order.h"
#include "common/cloud_tree.h"

namespace bramid {

namespace {

constexpr std::size_t kCancelPollInterval = 10000;

}  // namespace

std::optional<ContactMap> build_contact_map(const std::vector<cloud::Point3>& points,
                                            const std::vector<std::int32_t>& labels,
                                            float neighbor_radius,
                                            const BramidProgressState* progress) {
    // The tree and the queries run over a copy in spatial order, which keeps
    // consecutive searches in cache; the counts do not depend on the order.
    const std::vector<std::uint32_t> order = spatial_order(points);
    const std::size_t n = points.size();
    cloud::PointCloud own;
    own.points.resize(n);
    std::vector<std::int32_t> own_labels(n);
    for (std::size_t k = 0; k < n; ++k) {
        own.points[k] = points[order[k]];
        own_labels[k] = labels[order[k]];
    }
    const cloud::PointCloudTree tree(own);
    const float bound = neighbor_radius * neighbor_radius;

    ContactMap contacts;
    cloud::NeighborList neighbors;
    neighbors.reserve(64);
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && i % kCancelPollInterval == 0 && progress::cancelled(*progress))
            return std::nullopt;
        const std::int32_t li = own_labels[i];
        if (li < 0) continue;
        tree.radius_search(own.points[i].data(), bound, neighbors);
        for (const cloud::Neighbor& item : neighbors) {
            const std::size_t j = item.first;
            if (j == i) continue;
            const std::int32_t lj = own_labels[j];
            if (lj < 0 || lj == li) continue;
            const LabelPair key = li < lj ? LabelPair{li, lj} : LabelPair{lj, li};
            std::int32_t& count = contacts[key];
            if (count < std::numeric_limits<std::int32_t>::max()) ++count;  // saturate
        }
    }
    return contacts;
}

}  // namespace bramid
