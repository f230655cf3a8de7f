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

struct FlagSet {
    std::vector<std::uint8_t> in;
    bool contains(std::uint32_t i) const { return in[i] != 0; }
    void insert(std::uint32_t i) { in[i] = 1; }
    void erase(std::uint32_t i) { in[i] = 0; }
};

// Members of the grown region and its final plane; members empty on failure.
void grow_seed(const cloud::PointCloud& cloud, const cloud::PointCloudTree& tree,
               std::size_t seed, const SorvaneParams& params, GrowingRegion& region) {
    region = GrowingRegion{};
    const std::size_t n = cloud.points.size();
    if (seed >= n || cloud.normals.size() != n) return;
    const PlaneTest test(params);
    FlagSet remaining{std::vector<std::uint8_t>(n, 1)};
    GrowScratch scratch(n);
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
