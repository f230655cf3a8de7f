"""Helpers shared by the kettrel test files: the calls, the scenes, and the
native check program over the RANSAC core with the parsing of its output."""

import numpy as np

import kettrel
from conftest import grid_plane


F32 = np.float32
UINT64_MAX = 2**64 - 1


# ---- helpers -----------------------------------------------------------------

def run(coords, normals=None, **kwargs):
    return kettrel.segment_planes(coords, normals, **kwargs)


def same_result(a, b):
    """Identical labels and plane dicts (bit for bit)."""
    return np.array_equal(a[0], b[0]) and a[1]["planes"] == b[1]["planes"]


def up_normals(n):
    return np.tile(np.array([0, 0, 1], F32), (n, 1))


def general_points(n, seed=7):
    """Points in general position in a 100-unit cube: a random plane through
    three of them has no other point within 1e-3."""
    return np.random.default_rng(seed).uniform(0, 100, (n, 3)).astype(F32)


# Each search stops at its first valid trial and takes exactly its samples.
FIRST_TRIAL = {"probability": float("nan"), "normal_threshold_deg": float("nan"),
               "epsilon": 1e-3, "cluster_epsilon": 1e6, "min_points": 3}


def parallel_planes():
    """Grids of 400, 256 and 121 points on z = 0, 1, 2 (spacing 0.1)."""
    parts = [grid_plane(20, 20, 0.1, 0.0), grid_plane(16, 16, 0.1, 1.0),
             grid_plane(11, 11, 0.1, 2.0)]
    return np.concatenate(parts)


def progress_state(p):
    return (p.done(), p.total(), p.cancelled(), p.stage(), p.planes_found(),
            p.active_points_remaining(), p.current_best_support())


CHECK_PROGRAM = r"""
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cloud_tree.h"
#include "kettrel/cluster.h"
#include "kettrel/extract.h"
#include "kettrel/normals.h"
#include "kettrel/plane_fit.h"
#include "kettrel/progress_common.h"
#include "kettrel/progress_state.h"
#include "kettrel/sampling.h"

namespace {

float read_float() {
    char buf[64];
    if (std::scanf("%63s", buf) != 1) std::exit(2);
    return std::strtof(buf, nullptr);
}

unsigned long long read_count() {
    unsigned long long v;
    if (std::scanf("%llu", &v) != 1) std::exit(2);
    return v;
}

void read_cloud(cloud::PointCloud& pc, bool with_normals) {
    const auto n = read_count();
    for (unsigned long long i = 0; i < n; ++i) {
        pc.points.push_back({read_float(), read_float(), read_float()});
        if (with_normals) pc.normals.push_back({read_float(), read_float(), read_float()});
    }
}

void print_plane(const kettrel::PlaneModel& p) {
    std::printf("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %zu\n", p.centroid[0], p.centroid[1],
                p.centroid[2], p.normal[0], p.normal[1], p.normal[2], p.d, p.inliers.size());
}

void print_indices(const std::vector<std::size_t>& v) {
    for (std::size_t m : v) std::printf("%zu ", m);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "draws") {
        kettrel::Generator gen(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
        const auto n = std::strtoull(argv[3], nullptr, 10);
        for (long c = std::strtol(argv[4], nullptr, 10); c > 0; --c)
            std::printf("%llu ", static_cast<unsigned long long>(kettrel::draw_position(n, gen)));
        std::printf("\n");
    } else if (cmd == "bound") {
        std::printf("%llu\n", static_cast<unsigned long long>(kettrel::trial_bound(
                                  std::strtoull(argv[2], nullptr, 10),
                                  std::strtoull(argv[3], nullptr, 10),
                                  std::strtof(argv[4], nullptr))));
    } else if (cmd == "extract") {
        const long cancel_at = std::strtol(argv[2], nullptr, 10);
        kettrel::KettrelParams params;
        params.epsilon = read_float();
        params.min_points = read_count();
        params.normal_threshold_deg = read_float();
        params.cluster_epsilon = read_float();
        params.probability = read_float();
        params.max_iterations_per_plane = read_count();
        params.seed = static_cast<std::uint32_t>(read_count());
        cloud::PointCloud pc;
        read_cloud(pc, true);
        const cloud::PointCloudTree tree(pc);
        long seen = 0;
        kettrel::ProgressState state;
        kettrel::reset(state, static_cast<std::int64_t>(pc.points.size()));
        auto callback = [&](const kettrel::KettrelRuntime& rt) {
            std::printf("R %s|%llu|%llu|%llu|%llu|%d\n", rt.stage.c_str(),
                        static_cast<unsigned long long>(rt.planes_found),
                        static_cast<unsigned long long>(rt.active_points_remaining),
                        static_cast<unsigned long long>(rt.current_best_support),
                        static_cast<unsigned long long>(rt.points_assigned), rt.finished ? 1 : 0);
            if (seen++ == cancel_at) progress::request_cancel(state);
            return kettrel::progress_callback(&state, rt);
        };
        const kettrel::KettrelResult result = kettrel::extract_planes(pc, tree, params, callback);
        std::printf("C %d\nL ", result.cancelled ? 1 : 0);
        for (std::int32_t label : result.labels) std::printf("%d ", label);
        std::printf("\n");
        for (const kettrel::PlaneModel& p : result.planes) {
            std::printf("P ");
            print_plane(p);
            std::printf("I ");
            print_indices(p.inliers);
        }
    } else if (cmd == "sample") {
        const float cos_threshold = read_float();
        cloud::PointCloud pc;
        read_cloud(pc, true);
        kettrel::PlaneModel plane;
        const bool ok = kettrel::plane_from_samples(pc, 0, 1, 2, cos_threshold, plane);
        std::printf("%d ", ok ? 1 : 0);
        print_plane(plane);
    } else if (cmd == "fit") {
        cloud::PointCloud pc;
        read_cloud(pc, false);
        std::vector<std::size_t> all(pc.points.size());
        for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
        kettrel::PlaneModel plane;
        const bool ok = kettrel::fit_plane(pc, all, plane);
        std::printf("%d ", ok ? 1 : 0);
        print_plane(plane);
    } else if (cmd == "cluster") {
        const float bound = read_float();
        cloud::PointCloud pc;
        read_cloud(pc, false);
        std::vector<std::size_t> inliers(read_count());
        for (std::size_t& m : inliers) m = read_count();
        const cloud::PointCloudTree tree(pc);
        print_indices(kettrel::largest_cluster(pc, tree, inliers, bound));
    } else if (cmd == "normals") {
        const float radius = read_float();
        cloud::PointCloud pc;
        read_cloud(pc, false);
        const cloud::PointCloudTree tree(pc);
        kettrel::estimate_normals(pc, tree, radius);
        for (const cloud::Point3& q : pc.normals) std::printf("%.9g %.9g %.9g\n", q[0], q[1], q[2]);
    } else {
        return 1;
    }
    return 0;
}
"""


def cloud_text(points, normals=None):
    rows = [str(len(points))]
    for i, p in enumerate(points):
        vals = list(p) + (list(normals[i]) if normals is not None else [])
        rows.append(" ".join(repr(float(v)) for v in vals))
    return "\n".join(rows) + "\n"


def f32s(words):
    return [F32(float(w)) for w in words]


class Extraction:
    def __init__(self, lines):
        self.reports = []
        self.planes, self.inliers = [], []
        for line in lines:
            tag, rest = line[0], line[2:]
            if tag == "R":
                stage, *nums = rest.rsplit("|", 5)
                self.reports.append((stage, *map(int, nums)))
            elif tag == "C":
                self.cancelled = rest == "1"
            elif tag == "L":
                self.labels = [int(v) for v in rest.split()]
            elif tag == "P":
                self.planes.append(rest.split())
            elif tag == "I":
                self.inliers.append([int(v) for v in rest.split()])


def extract(core, points, normals=None, *, epsilon=0.03, min_points=3, deg=25.0, cluster=-1.0,
            probability=0.01, iterations=100, seed=0, cancel_at=-1):
    if normals is None:
        normals = up_normals(len(points))
    head = f"{epsilon!r} {min_points} {deg!r} {cluster!r} {probability!r} {iterations} {seed}\n"
    return Extraction(core("extract", cancel_at, stdin=head + cloud_text(points, normals)))


def unit(v):
    v = np.asarray(v, np.float64)
    return (v / np.linalg.norm(v)).astype(F32)


PERPENDICULAR = np.tile(np.array([1, 0, 0], F32), (144, 1))
