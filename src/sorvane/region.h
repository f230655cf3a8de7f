#pragma once
// A planar region (point indices plus the plane last fitted to them), the
// plane refit and the two region tests shared by the growers.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "common/point_cloud.h"
#include "sorvane/neighbours.h"
#include "sorvane/params.h"

namespace sorvane {

struct Region {
    cloud::Point3 centroid{0.0f, 0.0f, 0.0f};
    cloud::Point3 normal{0.0f, 0.0f, 1.0f};
    std::unordered_set<std::size_t> members;
};

// |n . (p - c)| in float, summed x, y, z in that order.
inline float plane_distance(const cloud::Point3& centroid, const cloud::Point3& normal,
                            const cloud::Point3& p) {
    const float dx = p[0] - centroid[0];
    const float dy = p[1] - centroid[1];
    const float dz = p[2] - centroid[2];
    return std::fabs(dx * normal[0] + dy * normal[1] + dz * normal[2]);
}

inline float plane_distance(const Region& region, const cloud::Point3& p) {
    return plane_distance(region.centroid, region.normal, p);
}

// Centroid and smallest-eigenvalue axis of the listed points. An empty list
// gives (0,0,0) and (0,0,1).
void fit_plane(const cloud::PointCloud& cloud, const std::size_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal);
void fit_plane(const cloud::PointCloud& cloud, const std::uint32_t* indices, std::size_t count,
               cloud::Point3& centroid, cloud::Point3& normal);

// fit_plane of every region r (with want[r] set, when `want` is given) to
// the points labelled r, taken in ascending index order: the points are
// grouped by label first, so that each region is summed as one sequence.
void fit_labelled_planes(const cloud::PointCloud& cloud, const std::vector<std::int32_t>& labels,
                         std::vector<Region>& regions, const std::vector<char>* want = nullptr);

// Replaces centroid and normal from the current members.
void refit_region(Region& region, const cloud::PointCloud& cloud);

// Whether the seed's neighbourhood is flat enough to start a region from it.
// `scratch` holds the search result (its contents are replaced).
bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params,
                        SearchScratch& scratch);
bool seed_passes_gating(std::size_t seed, const cloud::PointCloud& cloud,
                        const cloud::PointCloudTree& tree, const SorvaneParams& params);

// At least tau members and a mean plane distance / epsilon of at most
// epsilon_multiplier_average.
bool region_mean_distance_ok(const Region& region, const cloud::PointCloud& cloud,
                             const SorvaneParams& params);
bool mean_distance_ok(const cloud::PointCloud& cloud, const std::uint32_t* indices,
                      std::size_t count, const cloud::Point3& centroid,
                      const cloud::Point3& normal, const SorvaneParams& params);

// Mean plane distance of the listed points, summed in list order.
float mean_plane_distance(const cloud::PointCloud& cloud, const std::uint32_t* indices,
                          std::size_t count, const cloud::Point3& centroid,
                          const cloud::Point3& normal);

}  // namespace sorvane
