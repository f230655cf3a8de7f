#include "sorvane/seeded_grower.h"

#include <algorithm>

#include "common/open_addressing.h"
#include "sorvane/components.h"
#include "sorvane/growth.h"

namespace sorvane {

namespace {

// The whole cloud as the growth space: local ids are point indices.
struct CloudSpace {
    const cloud::PointCloud& cloud;

    const cloud::PointCloud& points() const { return cloud; }
    const cloud::Point3& normal(std::uint32_t i) const { return cloud.normals[i]; }
    std::uint32_t local(std::size_t g) const {
        return g < cloud.points.size() ? static_cast<std::uint32_t>(g) : kNoIndex;
    }
};

// What one call knows about each point its growth has touched, as one word:
// the last pass that saw it (0 = none) above bit 0, which is set while the
// point is out of the remaining set. An untouched point reads as 0: in the
// remaining set and unseen. The words live in an open-addressing table while
// few points are touched, so that a call costs time and memory in proportion
// to its region, and move to an array over the whole cloud, which is faster
// to use, once the table would take a 64th of the array's memory: filling
// the array then costs little beside the growth.
class TouchState {
public:
    explicit TouchState(std::size_t cloud_size) : cloud_size_(cloud_size), table_(32) {}

    std::uint32_t get(std::uint32_t id) const {
        return flat_.empty() ? table_.find(id, 0) : flat_[id];
    }

    // The word of `id`, added as 0 when new.
    std::uint32_t& at(std::uint32_t id) {
        if (!flat_.empty()) return flat_[id];
        if (std::uint32_t* word = table_.find_or_add(id)) return *word;
        if (2 * table_.bytes() * 64 >= cloud_size_ * sizeof(std::uint32_t))
            go_flat();
        else
            table_.grow();
        return at(id);
    }

    // Every pass stamp back to 0; the remaining bits stay.
    void clear_passes() {
        for (std::uint32_t& w : flat_) w &= 1u;
        table_.for_each([](std::uint32_t, std::uint32_t& word) { word &= 1u; });
    }

private:
    void go_flat() {
        flat_.assign(cloud_size_, 0);
        table_.for_each([this](std::uint32_t id, std::uint32_t word) { flat_[id] = word; });
        table_ = cloud::IdMap();
    }

    std::size_t cloud_size_;
    std::vector<std::uint32_t> flat_;  // empty while the table is in use
    cloud::IdMap table_;
};

// The remaining set of a call: every point of the cloud not taken out.
struct UntakenPoints {
    TouchState& touched;

    bool contains(std::uint32_t i) const { return (touched.get(i) & 1u) == 0; }
    void insert(std::uint32_t i) { touched.at(i) &= ~1u; }
    void erase(std::uint32_t i) { touched.at(i) |= 1u; }
};

// The growth buffers of a call, its pass stamps kept in the touch state.
struct TouchScratch {
    TouchState& touched;
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> next;
    SearchScratch neighbors;
    std::uint32_t pass = 0;

    void next_pass() {
        if (++pass == (1u << 31)) {
            touched.clear_passes();
            pass = 1;
        }
    }
    // One look-up for the pass stamp and the remaining bit together.
    bool candidate(std::uint32_t i, const UntakenPoints&) {
        std::uint32_t& word = touched.at(i);
        if ((word >> 1) == pass) return false;
        word = pass << 1 | (word & 1u);
        return (word & 1u) == 0;
    }
};

// Members of the grown region and its final plane; members empty on failure.
void grow_seed(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
               std::size_t seed, const SorvaneParams& params, GrowingRegion& region) {
    region = GrowingRegion{};
    const std::size_t n = cloud.points.size();
    if (seed >= n || cloud.normals.size() != n) return;
    const PlaneTest test(params);
    TouchState touched(n);
    UntakenPoints remaining{touched};
    TouchScratch scratch{touched, {}, {}, {}};
    if (!seed_passes_gating(seed, cloud, tree, params, scratch.neighbors)) return;
    const auto s = static_cast<std::uint32_t>(seed);
    remaining.erase(s);
    grow_region(CloudSpace{cloud}, tree, params, test, s, true, remaining, scratch, region);

    if (params.perform_cca) {
        std::vector<std::uint32_t> labels;
        connected_components(cloud, region.members.data(), region.members.size(), params.epsilon,
                             labels);
        std::uint32_t own = 0;
        for (std::size_t k = 0; k < region.members.size(); ++k)
            if (region.members[k] == s) own = labels[k];
        std::size_t kept = 0;
        for (std::size_t k = 0; k < region.members.size(); ++k)
            if (labels[k] == own) region.members[kept++] = region.members[k];
        region.members.resize(kept);
    }
    fit_plane(cloud, region.members.data(), region.members.size(), region.centroid, region.normal);
    if (region.members.size() < params.tau) region.members.clear();
}

}  // namespace

Region grow_from_seed(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
                      std::size_t seed, const SorvaneParams& params) {
    GrowingRegion grown;
    grow_seed(cloud, tree, seed, params, grown);
    Region region;
    region.centroid = grown.centroid;
    region.normal = grown.normal;
    region.members.reserve(grown.members.size());
    region.members.insert(grown.members.begin(), grown.members.end());
    return region;
}

std::vector<std::uint32_t> grow_seed_members(const cloud::PointCloud& cloud,
                                             const cloud::PointCloudTree& tree, std::size_t seed,
                                             const SorvaneParams& params) {
    GrowingRegion grown;
    grow_seed(cloud, tree, seed, params, grown);
    std::sort(grown.members.begin(), grown.members.end());
    return std::move(grown.members);
}

}  // namespace sorvane
