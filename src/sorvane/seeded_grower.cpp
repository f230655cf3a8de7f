#include "sorvane/seeded_grower.h"

#include <algorithm>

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

// What one call knows about the points its growth has touched, in an
// open-addressing table that grows with them, so that a call costs time and
// memory in proportion to its region and not to the cloud. A point that was
// never touched is in the remaining set and unseen in every pass.
class TouchTable {
public:
    struct Touch {
        std::uint32_t id;
        std::uint32_t pass;  // last pass that saw the point, 0 = none
        bool taken;          // out of the remaining set
    };

    TouchTable() { resize(64); }

    const Touch* find(std::uint32_t id) const {
        for (std::size_t s = slot(id);; s = (s + 1) & mask_) {
            if (slots_[s].id == id) return &slots_[s];
            if (slots_[s].id == kNoIndex) return nullptr;
        }
    }

    // The entry of `id`, added untaken and unseen when new.
    Touch& at(std::uint32_t id) {
        for (std::size_t s = slot(id);; s = (s + 1) & mask_) {
            if (slots_[s].id == id) return slots_[s];
            if (slots_[s].id != kNoIndex) continue;
            if (2 * (used_ + 1) <= slots_.size()) {
                ++used_;
                slots_[s] = Touch{id, 0, false};
                return slots_[s];
            }
            resize(2 * slots_.size());
            return at(id);
        }
    }

    void clear_passes() {
        for (Touch& t : slots_) t.pass = 0;
    }

private:
    std::size_t slot(std::uint32_t id) const {
        return static_cast<std::size_t>((id * 0x9e3779b97f4a7c15ULL) >> shift_);
    }

    void resize(std::size_t size) {
        std::vector<Touch> old(size, Touch{kNoIndex, 0, false});
        old.swap(slots_);
        mask_ = size - 1;
        shift_ = 64;
        for (std::size_t s = size; s > 1; s >>= 1) --shift_;
        for (const Touch& t : old) {
            if (t.id == kNoIndex) continue;
            std::size_t s = slot(t.id);
            while (slots_[s].id != kNoIndex) s = (s + 1) & mask_;
            slots_[s] = t;
        }
    }

    std::vector<Touch> slots_;
    std::size_t used_ = 0;
    std::size_t mask_ = 0;
    unsigned shift_ = 64;
};

// The remaining set of a call: every point of the cloud not taken.
struct UntakenPoints {
    TouchTable& table;

    bool contains(std::uint32_t i) const {
        const TouchTable::Touch* t = table.find(i);
        return t == nullptr || !t->taken;
    }
    void insert(std::uint32_t i) { table.at(i).taken = false; }
    void erase(std::uint32_t i) { table.at(i).taken = true; }
};

// The growth buffers of a call, its pass stamps kept in the touch table.
struct TouchScratch {
    TouchTable& table;
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> next;
    cloud::NeighborList neighbors;
    std::uint32_t pass = 0;

    void next_pass() {
        if (++pass == 0) {
            table.clear_passes();
            pass = 1;
        }
    }
    bool first_visit(std::uint32_t i) {
        TouchTable::Touch& t = table.at(i);
        if (t.pass == pass) return false;
        t.pass = pass;
        return true;
    }
};

// Members of the grown region and its final plane; members empty on failure.
void grow_seed(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
               std::size_t seed, const SorvaneParams& params, GrowingRegion& region) {
    region = GrowingRegion{};
    const std::size_t n = cloud.points.size();
    if (seed >= n || cloud.normals.size() != n) return;
    const PlaneTest test(params);
    TouchTable touched;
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
