// Drives the RANSAC core for the tests. argv[1] names the check; clouds
// come on stdin as a count, then "x y z" (or "x y z nx ny nz") rows.
//   draws SEED N COUNT   COUNT positions below N from a generator seeded SEED
//   bound B N P          the trial bound at support B of N and probability P
//   extract CANCEL_AT    settings, then a cloud with normals: the extraction's
//                        reports, cancelled flag, labels and planes; requests a
//                        cancel at report CANCEL_AT (-1: never)
//   sample               cos threshold, then three points with normals
//   fit                  a cloud: the least-squares plane
//   fit_raw              the same of a cloud given as raw float32 x y z rows
//                        up to the end of stdin (for clouds of millions)
//   cluster              squared bound, cloud, inlier count and inliers: the
//                        largest cluster
//   normals              squared search bound, then a cloud: the estimated normals
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/cloud_tree.h"
#include "common/progress_common.h"
#include "kettrel/cluster.h"
#include "kettrel/extract.h"
#include "kettrel/normals.h"
#include "kettrel/plane_fit.h"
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
            std::printf("%llu ", static_cast<unsigned long long>(kettrel::draw_position(gen, n)));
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
        kettrel::Hypothesis plane;
        const bool ok = kettrel::plane_from_samples(pc, 0, 1, 2, cos_threshold, plane);
        std::printf("%d %.9g %.9g %.9g %.9g %.9g %.9g\n", ok ? 1 : 0, plane.origin[0],
                    plane.origin[1], plane.origin[2], plane.normal[0], plane.normal[1],
                    plane.normal[2]);
    } else if (cmd == "fit" || cmd == "fit_raw") {
        cloud::PointCloud pc;
        if (cmd == "fit") {
            read_cloud(pc, false);
        } else {
            cloud::Point3 row;
            while (std::fread(row.data(), sizeof(float), 3, stdin) == 3) pc.points.push_back(row);
        }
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
        const float bound = read_float();
        cloud::PointCloud pc;
        read_cloud(pc, false);
        const cloud::PointCloudTree tree(pc);
        kettrel::estimate_normals(pc, tree, bound);
        for (const cloud::Point3& q : pc.normals) std::printf("%.9g %.9g %.9g\n", q[0], q[1], q[2]);
    } else {
        return 1;
    }
    return 0;
}
