#pragma once
// Plane through three samples (a hypothesis) and the least-squares refit of
// an index set. Both leave their output untouched when they fail.

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "common/point_cloud.h"

namespace kettrel {

struct PlaneModel {
    float centroid[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};  // unit length
    float d = 0.0f;                        // normal . x + d = 0 on the plane
    std::vector<std::size_t> inliers;
};

// Plane through three samples, kept as its first sample and its normal: a
// point's distance from it is n . (p - origin), whose offsets stay exact and
// small near the samples wherever the cloud lies.
struct Hypothesis {
    float origin[3] = {0.0f, 0.0f, 0.0f};
    float normal[3] = {0.0f, 0.0f, 1.0f};  // unit length
};

// Fails for (nearly) collinear samples and when a sample's normal is farther
// from the plane normal than `cos_threshold` allows (NaN never fails).
bool plane_from_samples(const cloud::PointCloud& cloud, std::size_t i, std::size_t j,
                        std::size_t k, float cos_threshold, Hypothesis& plane);

// The unit eigenvector of the smallest eigenvalue of a scatter matrix. Fails
// for a failed solve or an eigenvector shorter than 1e-8.
bool smallest_unit_axis(const Eigen::Matrix3f& scatter, float axis[3]);

// Centroid plus the smallest principal axis of the scatter matrix. Fails for
// fewer than three indices, a failed solve or a degenerate eigenvector.
bool fit_plane(const cloud::PointCloud& cloud, const std::vector<std::size_t>& indices,
               PlaneModel& plane);

}  // namespace kettrel
