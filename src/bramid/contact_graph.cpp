#include "bramid/contact_graph.h"

#include <limits>

#include "common/cloud_tree.h"

namespace bramid {

namespace {

constexpr std::size_t kCancelPollInterval = 10000;

}  // namespace

std::optional<ContactMap> build_contact_map(const std::vector<cloud::Point3>& points,
                                            const std::vector<std::int32_t>& labels,
                                            float neighbor_radius,
                                            const BramidProgressState* progress) {
    cloud::PointCloud own;
    own.points = points;
    const cloud::PointCloudTree tree(own);
    const float bound = neighbor_radius * neighbor_radius;

    ContactMap contacts;
    cloud::NeighborList neighbors;
    neighbors.reserve(64);
    const std::size_t n = own.points.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (progress && i % kCancelPollInterval == 0 && progress::cancelled(*progress))
            return std::nullopt;
        const std::int32_t li = labels[i];
        if (li < 0) continue;
        tree.radius_search(own.points[i].data(), bound, neighbors);
        for (const cloud::Neighbor& item : neighbors) {
            const std::size_t j = item.first;
            if (j == i) continue;
            const std::int32_t lj = labels[j];
            if (lj < 0 || lj == li) continue;
            const LabelPair key = li < lj ? LabelPair{li, lj} : LabelPair{lj, li};
            std::int32_t& count = contacts[key];
            if (count < std::numeric_limits<std::int32_t>::max()) ++count;  // saturate
        }
    }
    return contacts;
}

}  // namespace bramid
