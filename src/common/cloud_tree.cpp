#include "common/cloud_tree.h"

namespace cloud {

PointCloudTree::PointCloudTree(const PointCloud& cloud) {
    const std::size_t n = cloud.points.size();
    std::size_t skipped = 0;
    for (const Point3& p : cloud.points) skipped += is_finite3(p.data()) ? 0 : 1;
    if (skipped > 0) {
        finite_.reserve(n - skipped);
        for (std::size_t i = 0; i < n; ++i)
            if (is_finite3(cloud.points[i].data())) finite_.push_back(static_cast<std::uint32_t>(i));
        data_.map = finite_.data();
    }
    data_.pts = cloud.points.data();
    data_.count = n - skipped;
    total_ = n;
    nanoflann::KDTreeSingleIndexAdaptorParams params(10, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1);
    index_ = std::make_unique<Index>(3, data_, params);
}

std::vector<std::uint32_t> PointCloudTree::leaf_order() const {
    std::vector<std::uint32_t> order;
    order.reserve(total_);
    for (const auto slot : index_->vAcc_)
        order.push_back(data_.map ? data_.map[slot] : static_cast<std::uint32_t>(slot));
    if (total_ > data_.count) {
        std::size_t next = 0;
        for (std::uint32_t i = 0; i < total_; ++i) {
            if (next < finite_.size() && finite_[next] == i) ++next;
            else order.push_back(i);
        }
    }
    return order;
}

const std::vector<std::uint32_t>& PointCloudTree::leaf_ranks() const {
    std::call_once(ranks_made_, [this] {
        const std::vector<std::uint32_t> order = leaf_order();
        ranks_.resize(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) ranks_[order[k]] = static_cast<std::uint32_t>(k);
    });
    return ranks_;
}

bool PointCloudTree::radius_search(const float* query, float bound, NeighborList& out,
                                   bool sorted, float eps) const {
    nanoflann::RadiusResultSet<float, std::size_t> result(bound, out);
    if (data_.count == 0) return false;
    if (!is_finite3(query)) return true;
    index_->findNeighbors(result, query, nanoflann::SearchParameters(eps, sorted));
    if (data_.map)
        for (Neighbor& item : out) item.first = data_.map[item.first];
    return true;
}

std::size_t PointCloudTree::knn_search(const float* query, std::size_t k, std::uint32_t* indices,
                                       float* sq_dists) const {
    if (data_.count == 0 || k == 0 || !is_finite3(query)) return 0;
    const std::size_t found = index_->knnSearch(query, k, indices, sq_dists);
    if (data_.map)
        for (std::size_t i = 0; i < found; ++i) indices[i] = data_.map[indices[i]];
    return found;
}

}  // namespace cloud
