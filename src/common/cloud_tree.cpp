#include "common/cloud_tree.h"

namespace cloud {

PointCloudTree::PointCloudTree(const PointCloud& cloud) {
    const std::size_t n = cloud.points.size();
    points_.reserve(n);
    input_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_finite3(cloud.points[i].data())) continue;
        points_.push_back(cloud.points[i]);
        input_.push_back(static_cast<std::uint32_t>(i));
    }
    data_.pts = points_.data();
    data_.count = points_.size();
    total_ = n;
    nanoflann::KDTreeSingleIndexAdaptorParams params(kLeafSize, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1);
    index_ = std::make_unique<Index>(3, data_, params);

    // Store the points in the order the leaves hold them and point the leaves
    // at the new places. The tree's nodes and every search stay as they were.
    std::vector<std::uint32_t>& slots = index_->vAcc_;
    std::vector<Point3> ordered(slots.size());
    std::vector<std::uint32_t> ordered_input(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
        ordered[k] = points_[slots[k]];
        ordered_input[k] = input_[slots[k]];
        slots[k] = static_cast<std::uint32_t>(k);
    }
    points_.swap(ordered);
    input_.swap(ordered_input);
    data_.pts = points_.data();
}

std::vector<std::uint32_t> PointCloudTree::leaf_order() const {
    std::vector<std::uint32_t> order(input_);
    order.reserve(total_);
    if (total_ > data_.count) {
        std::vector<bool> indexed(total_, false);
        for (const std::uint32_t i : input_) indexed[i] = true;
        for (std::uint32_t i = 0; i < total_; ++i)
            if (!indexed[i]) order.push_back(i);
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

std::size_t PointCloudTree::leaf_count() const {
    leaf_numbers();
    return leaf_count_;
}

const std::vector<std::uint32_t>& PointCloudTree::leaf_numbers() const {
    std::call_once(numbers_made_, [this] {
        // Leaves hold consecutive runs of points_, in leaf order.
        constexpr std::uint32_t kLeftOut = UINT32_MAX;
        std::vector<std::uint32_t> number(total_, kLeftOut);
        std::uint32_t leaves = 0;
        std::vector<const Node*> pending;
        if (data_.count > 0) pending.push_back(index_->root_node_);
        while (!pending.empty()) {
            const Node* node = pending.back();
            pending.pop_back();
            if (node->child1 != nullptr || node->child2 != nullptr) {
                pending.push_back(node->child2);
                pending.push_back(node->child1);
                continue;
            }
            for (std::size_t k = node->node_type.lr.left; k < node->node_type.lr.right; ++k)
                number[input_[k]] = leaves;
            ++leaves;
        }
        for (std::uint32_t& n : number)
            if (n == kLeftOut) n = leaves;
        leaf_count_ = leaves;
        leaf_numbers_.swap(number);
    });
    return leaf_numbers_;
}

float PointCloudTree::initial_distance(const float* query, float dists[3]) const {
    float dist = 0.0f;
    for (int axis = 0; axis < 3; ++axis) {
        const auto& range = index_->root_bbox_[axis];
        if (query[axis] < range.low) {
            const float t = query[axis] - range.low;
            dists[axis] = t * t;
            dist += dists[axis];
        }
        if (query[axis] > range.high) {
            const float t = query[axis] - range.high;
            dists[axis] = t * t;
            dist += dists[axis];
        }
    }
    return dist;
}

bool PointCloudTree::radius_search(const float* query, float bound, NeighborList& out,
                                   bool sorted, float eps) const {
    nanoflann::RadiusResultSet<float, std::size_t> result(bound, out);
    if (data_.count == 0) return false;
    if (!is_finite3(query)) return true;
    index_->findNeighbors(result, query, nanoflann::SearchParameters(eps, sorted));
    for (Neighbor& item : out) item.first = input_[item.first];
    return true;
}

std::size_t PointCloudTree::knn_search(const float* query, std::size_t k, std::uint32_t* indices,
                                       float* sq_dists) const {
    if (data_.count == 0 || k == 0 || !is_finite3(query)) return 0;
    const std::size_t found = index_->knnSearch(query, k, indices, sq_dists);
    for (std::size_t i = 0; i < found; ++i) indices[i] = input_[indices[i]];
    return found;
}

}  // namespace cloud
