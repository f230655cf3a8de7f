// Drives the region-growing core for the tests. argv[1] names the check;
// points, when the check needs them, come on stdin as "x y z" lines
// (optionally followed by "nx ny nz"). Settings are given as key=value.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/cloud_tree.h"
#include "sorvane/components.h"
#include "sorvane/grower.h"
#include "sorvane/normals.h"
#include "sorvane/params.h"
#include "sorvane/region.h"
#include "sorvane/seeded_grower.h"

using namespace sorvane;

namespace {

// Reads whitespace-separated tokens from stdin in groups of 3, or 6 when normals are wanted; a
// token that is not a number reads as 0, and reading stops once no token is left at the start of a
// new point. Normals are pushed only in the six-value form, so pc.normals then has one entry per
// point.
cloud::PointCloud read_cloud(bool with_normals) {
    cloud::PointCloud pc;
    float v[6];
    while (true) {
        int k = 0;
        std::string token;
        for (; k < (with_normals ? 6 : 3); ++k) {
            if (!(std::cin >> token)) break;
            v[k] = std::strtof(token.c_str(), nullptr);
        }
        if (k == 0) break;
        pc.points.push_back({v[0], v[1], v[2]});
        if (with_normals) pc.normals.push_back({v[3], v[4], v[5]});
    }
    return pc;
}

// Assigns one named setting. Float fields take the value narrowed to float, the four count fields
// take it through u(), flags are true for any nonzero value, and alpha_deg is stored as
// alpha_from_degrees of the value. An unknown key ends the program with status 2.
void set_field(SorvaneParams& p, const std::string& key, double x) {
    const float f = static_cast<float>(x);
    // Converted only for the count keys: a negative or NaN value has no size_t.
    const auto u = [x] { return static_cast<std::size_t>(x); };
    if (key == "epsilon") p.epsilon = f;
    else if (key == "refit_multiplier") p.refit_multiplier = f;
    else if (key == "epsilon_multiplier") p.epsilon_multiplier = f;
    else if (key == "epsilon_multiplier_average") p.epsilon_multiplier_average = f;
    else if (key == "tau") p.tau = u();
    else if (key == "first_refit") p.first_refit = u();
    else if (key == "alpha_deg") p.alpha = alpha_from_degrees(f);
    else if (key == "confidence") p.confidence = f;
    else if (key == "max_dist_from_cent") p.max_dist_from_cent = f;
    else if (key == "oriented_normals") p.oriented_normals = x != 0;
    else if (key == "verbose") p.verbose = x != 0;
    else if (key == "perform_cca") p.perform_cca = x != 0;
    else if (key == "enable_seed_gating") p.enable_seed_gating = x != 0;
    else if (key == "seed_min_neighbors") p.seed_min_neighbors = u();
    else if (key == "seed_planarity_min") p.seed_planarity_min = f;
    else if (key == "seed_scattering_max") p.seed_scattering_max = f;
    else if (key == "failrate_window") p.failrate_window = u();
    else if (key == "failrate_threshold") p.failrate_threshold = f;
    else {
        std::fprintf(stderr, "unknown key %s\n", key.c_str());
        std::exit(2);
    }
}

// Reads a setting back as a double, for printing. The flag keys and epsilon_multiplier_average
// have no reader here and yield -12345. alpha_deg returns the stored alpha, whatever
// alpha_from_degrees made of the given degrees.
double field(const SorvaneParams& p, const std::string& key) {
    if (key == "epsilon") return p.epsilon;
    if (key == "epsilon_multiplier") return p.epsilon_multiplier;
    if (key == "tau") return static_cast<double>(p.tau);
    if (key == "first_refit") return static_cast<double>(p.first_refit);
    if (key == "alpha_deg") return p.alpha;
    if (key == "confidence") return p.confidence;
    if (key == "max_dist_from_cent") return p.max_dist_from_cent;
    if (key == "seed_min_neighbors") return static_cast<double>(p.seed_min_neighbors);
    if (key == "seed_planarity_min") return p.seed_planarity_min;
    if (key == "seed_scattering_max") return p.seed_scattering_max;
    if (key == "failrate_window") return static_cast<double>(p.failrate_window);
    if (key == "failrate_threshold") return p.failrate_threshold;
    if (key == "refit_multiplier") return p.refit_multiplier;
    return -12345;
}

// Applies every argument from index first onward that holds an '='. The key is the text before the
// first '=' and the value is strtod of the rest, so a non-numeric value becomes 0. Arguments
// without '=' are skipped, and a repeated key keeps its last value because keys are set in order.
SorvaneParams params_from(int argc, char** argv, int first) {
    SorvaneParams p;
    for (int a = first; a < argc; ++a) {
        const char* eq = std::strchr(argv[a], '=');
        if (!eq) continue;
        set_field(p, std::string(argv[a], static_cast<std::size_t>(eq - argv[a])), std::strtod(eq + 1, nullptr));
    }
    // Bounds are applied once, after all keys are set, so clamping sees the final combination of
    // values.
    clamp_params(p);
    return p;
}

// %.9g prints enough digits for a float to read back to the same value.
void print_point(const cloud::Point3& p) { std::printf("%.9g %.9g %.9g\n", p[0], p[1], p[2]); }

// The set 0 .. n-1, used as a halo or selection that covers the whole cloud.
std::unordered_set<std::size_t> all_indices(std::size_t n) {
    std::unordered_set<std::size_t> s;
    for (std::size_t i = 0; i < n; ++i) s.insert(i);
    return s;
}

// Sorting makes the output independent of hash order; an empty set prints an empty line.
void print_set(const std::unordered_set<std::size_t>& s) {
    std::vector<std::size_t> v(s.begin(), s.end());
    std::sort(v.begin(), v.end());
    for (std::size_t x : v) std::printf("%zu ", x);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Status 2 for a missing or unknown command, 0 after any command that runs to its end.
    if (argc < 2) return 2;
    const std::string cmd = argv[1];
    // Shows what clamp_params does to one value given alone on top of the defaults.
    if (cmd == "clamp") {  // clamp KEY VALUE: the field after the bounds
        SorvaneParams p;
        set_field(p, argv[2], std::strtod(argv[3], nullptr));
        clamp_params(p);
        std::printf("%.9g\n", field(p, argv[2]));
    } else if (cmd == "defaults") {
        SorvaneParams p;
        clamp_params(p);
        for (const char* k : {"epsilon", "refit_multiplier", "epsilon_multiplier", "tau", "first_refit",
                              "alpha_deg", "confidence", "max_dist_from_cent", "seed_min_neighbors",
                              "seed_planarity_min", "seed_scattering_max", "failrate_window",
                              "failrate_threshold"})
            std::printf("%s %.9g\n", k, field(p, k));
        // The flags and the two fields that field() cannot read are printed on this separate line.
        std::printf("flags %d %d %d %d %.9g %.9g\n", p.oriented_normals, p.verbose, p.perform_cca,
                    p.enable_seed_gating, p.epsilon_multiplier_average, p.search_radius_approx);
    } else if (cmd == "refit") {  // centroid and normal of all points
        cloud::PointCloud pc = read_cloud(false);
        // The region holds every input point, so the refit describes the whole cloud.
        Region r;
        for (std::size_t i = 0; i < pc.points.size(); ++i) r.members.insert(i);
        refit_region(r, pc);
        print_point(r.centroid);
        print_point(r.normal);
    } else if (cmd == "gating") {  // gating of point 0
        cloud::PointCloud pc = read_cloud(false);
        cloud::PointCloudTree tree(pc);
        // Point 0 is the candidate seed; its neighbours come from a tree over the whole cloud.
        std::printf("%d\n", seed_passes_gating(0, pc, tree, params_from(argc, argv, 2)) ? 1 : 0);
    } else if (cmd == "mean_ok") {  // region_mean_distance_ok of all points, plane z = 0
        cloud::PointCloud pc = read_cloud(false);
        // The plane is fixed at z = 0 through the origin instead of being fitted, so only the
        // distance check itself is tested.
        Region r;
        r.centroid = {0, 0, 0};
        r.normal = {0, 0, 1};
        for (std::size_t i = 0; i < pc.points.size(); ++i) r.members.insert(i);
        std::printf("%d\n", region_mean_distance_ok(r, pc, params_from(argc, argv, 2)) ? 1 : 0);
    } else if (cmd == "normals") {  // normals EPS: every point's normal, all three estimators
        const float eps = std::strtof(argv[2], nullptr);
        cloud::PointCloud pc = read_cloud(false);
        cloud::PointCloudTree tree(pc);
        // Prefilled with (9, 9, 9), a value no unit normal can take, so any entry an estimator
        // leaves unwritten shows in the output or as a mismatch.
        std::vector<cloud::Point3> normals(pc.points.size(), {9, 9, 9});
        compute_normals(pc, normals, all_indices(pc.points.size()), tree, eps);
        std::vector<cloud::Point3> all(pc.points.size(), {9, 9, 9});
        compute_all_normals(pc, all, tree, eps);
        ChunkNormals chunk;
        compute_chunk_normals(pc, chunk, all_indices(pc.points.size()), tree, eps);
        // Chunk normals are matched to the per-point results through chunk.points; at() throws if
        // a listed index is outside the cloud.
        for (std::size_t k = 0; k < chunk.points.size(); ++k)
            if (chunk.normals[k] != normals.at(chunk.points[k])) std::printf("MISMATCH %zu\n", chunk.points[k]);
        for (std::size_t i = 0; i < pc.points.size(); ++i) {
            if (all[i] != normals[i]) std::printf("MISMATCH %zu\n", i);
            // The printed normals are those of compute_normals; the other two estimators show only
            // through MISMATCH lines.
            print_point(normals[i]);
        }
    } else if (cmd == "components") {  // components EPS: one sorted line per component
        const float eps = std::strtof(argv[2], nullptr);
        cloud::PointCloud pc = read_cloud(false);
        // Every point is eligible, so the components partition the whole cloud at spacing eps.
        for (const auto& c : connected_components(pc, all_indices(pc.points.size()), eps)) print_set(c);
    } else if (cmd == "cells") {  // cells EXTENT EDGE -> count
        std::printf("%llu\n", static_cast<unsigned long long>(
                                  axis_cell_count(std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr))));
    } else if (cmd == "cell") {  // cell OFFSET EDGE COUNT -> coordinate
        std::printf("%lld\n", static_cast<long long>(axis_cell(
                                  std::strtof(argv[2], nullptr), std::strtof(argv[3], nullptr),
                                  std::strtoull(argv[4], nullptr, 10))));
    } else if (cmd == "edge") {
        std::printf("%.9g\n", component_cell_edge(std::strtof(argv[2], nullptr)));
    } else if (cmd == "schedule") {  // schedule FIRST MULT STEPS
        // FIRST itself is not printed: each step feeds the previous result back into
        // next_refit_after, and the line holds STEPS values.
        std::size_t next = std::strtoull(argv[2], nullptr, 10);
        const float mult = std::strtof(argv[3], nullptr);
        const int steps = std::atoi(argv[4]);
        for (int s = 0; s < steps; ++s) {
            next = next_refit_after(next, mult);
            std::printf("%zu ", next);
        }
        std::printf("\n");
    } else if (cmd == "fits") {  // fits KEY=VALUE...: point/normal lines on stdin, against plane z=0 at origin
        const SorvaneParams p = params_from(argc, argv, 2);
        const PlaneTest test(p);
        // Each stdin line gives a point and its normal; each is tested against the plane through
        // the origin with normal (0, 0, 1), one 0 or 1 line per point.
        cloud::PointCloud pc = read_cloud(true);
        for (std::size_t i = 0; i < pc.points.size(); ++i)
            std::printf("%d\n", test.fits({0, 0, 0}, {0, 0, 1}, pc.points[i], pc.normals[i]) ? 1 : 0);
    } else if (cmd == "chunk" || cmd == "chunk_provided") {
        // Grows over all points (halo = every point); prints the reports, the
        // regions (sorted members) and the unassigned points.
        const bool provided = cmd == "chunk_provided";
        const SorvaneParams p = params_from(argc, argv, 2);
        // With chunk_provided the six-value form is read and the cloud's own normals are used,
        // with no chunk normals passed; otherwise normals are estimated over the full halo at the
        // growing epsilon.
        cloud::PointCloud pc = read_cloud(provided);
        cloud::PointCloudTree tree(pc);
        const auto halo = all_indices(pc.points.size());
        ChunkNormals normals;
        if (!provided) compute_chunk_normals(pc, normals, halo, tree, p.epsilon);
        // Prints every runtime report the grower issues, in the order issued.
        const RuntimeCallback cb = [](const SorvaneRuntime& r) {
            std::printf("report %llu %llu %.9g %.9g %llu %llu %d\n",
                        static_cast<unsigned long long>(r.attempts),
                        static_cast<unsigned long long>(r.consecutive_failures), r.fail_rate,
                        r.fail_threshold, static_cast<unsigned long long>(r.remaining),
                        static_cast<unsigned long long>(r.regions), r.is_final ? 1 : 0);
        };
        // Writes out anything already buffered before the grower starts calling back.
        std::fflush(stdout);
        const ChunkResult res = grow_chunk_regions(pc, tree, halo, p, cb, provided ? nullptr : &normals);
        for (std::size_t r = 0; r < res.regions.size(); ++r) {
            std::printf("region ");
            print_set(res.regions[r].members);
            for (std::size_t m : res.regions[r].members)
                if (res.point_region.at(m) != r) std::printf("BADMAP %zu\n", m);
        }
        std::printf("unassigned ");
        print_set(res.unassigned);
        // The map size shows how many points ended up in some region.
        std::printf("mapped %zu\n", res.point_region.size());
    } else if (cmd == "chunk_normals") {
        // chunk_normals K ORDER KEY=VALUE...: points and normals on stdin.
        // Grows over all points with chunk normals that hold the given
        // normals of the points 0 .. K-1 (no chunk normals for K = -1),
        // listed ascending or, with ORDER "descending", the other way round;
        // the cloud's own normals are all (0, 1, 0). Prints the regions and
        // remaining points of the final report, then the regions and the
        // unassigned points.
        const long k = std::strtol(argv[2], nullptr, 10);
        // Any ORDER other than exactly "descending" means ascending.
        const bool descending = std::strcmp(argv[3], "descending") == 0;
        const SorvaneParams p = params_from(argc, argv, 4);
        cloud::PointCloud pc = read_cloud(true);
        ChunkNormals given;
        // For K = 3 descending this lists points 2, 1, 0 with their normals; for K = 0 or below
        // nothing is listed.
        for (long i = 0; i < k; ++i) {
            const auto at = static_cast<std::size_t>(descending ? k - 1 - i : i);
            given.points.push_back(at);
            // The normals must be copied before the next line overwrites the cloud's normals with
            // (0, 1, 0).
            given.normals.push_back(pc.normals[at]);
        }
        pc.normals.assign(pc.points.size(), {0.0f, 1.0f, 0.0f});
        // The tree is built after the normals are replaced, from the same point positions.
        cloud::PointCloudTree tree(pc);
        // Only the final report is printed, giving the region count and the points still
        // remaining.
        const RuntimeCallback cb = [](const SorvaneRuntime& r) {
            if (r.is_final)
                std::printf("final %llu %llu\n", static_cast<unsigned long long>(r.regions),
                            static_cast<unsigned long long>(r.remaining));
        };
        const ChunkResult res = grow_chunk_regions(pc, tree, all_indices(pc.points.size()), p, cb,
                                                   k >= 0 ? &given : nullptr);
        for (const Region& r : res.regions) {
            std::printf("region ");
            print_set(r.members);
        }
        std::printf("unassigned ");
        print_set(res.unassigned);
    } else if (cmd == "seeded") {  // seeded SEED KEY=VALUE...: provided normals on stdin
        // The seed is an index into the stdin cloud; its region is grown with the normals given on
        // stdin.
        const std::size_t seed = std::strtoull(argv[2], nullptr, 10);
        const SorvaneParams p = params_from(argc, argv, 3);
        cloud::PointCloud pc = read_cloud(true);
        cloud::PointCloudTree tree(pc);
        // Only the region's sorted members are printed.
        print_set(grow_from_seed(pc, tree, seed, p).members);
    } else {
        return 2;
    }
    return 0;
}
