// Leftover reassignment over hand-built regions.
//   reassign_check tol-at      a leftover exactly at the plane tolerance
//   reassign_check tol-beyond  one float step beyond it
//   reassign_check no-regions  leftovers and no region
//   reassign_check after-gap   new clusters after a largest label of 7
//   reassign_check labelled    the whole-cloud pass over labels, with a
//                              second region far away that no leftover sees
// Region 0 holds a 5 x 5 grid of z = 0 at 0.05 spacing, its plane set to
// z = 0. Leftover g sits above the grid's middle; two more leftovers form a
// pair far away. Prints the labels of the leftovers (g first), whether g
// joined region 0, the remaining unassigned count and region 0's centroid z;
// in labelled mode the labels, region 0's centroid z and region 1's plane.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "sorvane/reassign.h"

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    const char* mode = argv[1];
    sorvane::SorvaneParams params;  // epsilon 0.03, epsilon_multiplier 3
    const float tol = params.epsilon_multiplier * params.epsilon;
    cloud::PointCloud pc;
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) pc.points.push_back({0.05f * i, 0.05f * j, 0.0f});
    float z = tol;
    if (std::strcmp(mode, "tol-beyond") == 0) z = std::nextafter(tol, 1.0f);
    pc.points.push_back({0.1f, 0.1f, z});    // g = 25
    pc.points.push_back({5.0f, 5.0f, 5.0f});  // 26
    pc.points.push_back({5.0f, 5.01f, 5.0f});  // 27
    const bool labelled = std::strcmp(mode, "labelled") == 0;
    if (labelled) {
        pc.points.push_back({10.0f, 10.0f, 10.0f});  // 28-30: region 1
        pc.points.push_back({10.01f, 10.0f, 10.0f});
        pc.points.push_back({10.0f, 10.01f, 10.0f});
    }
    const cloud::PointCloudTree tree(pc);

    std::vector<sorvane::Region> regions;
    std::unordered_map<std::size_t, std::size_t> point_region;
    std::vector<std::int32_t> labels(pc.points.size(), -1);
    if (std::strcmp(mode, "no-regions") != 0) {
        sorvane::Region r;
        r.centroid = {0.1f, 0.1f, 0.0f};
        r.normal = {0.0f, 0.0f, 1.0f};
        for (std::size_t p = 0; p < 25; ++p) {
            r.members.insert(p);
            point_region[p] = 0;
            labels[p] = 0;
        }
        regions.push_back(r);
    }
    if (std::strcmp(mode, "after-gap") == 0) labels[3] = 7;
    if (labelled) {
        // Region 1 keeps a plane that is not its points' fit: only touched
        // regions may be refit.
        sorvane::Region far;
        far.centroid = {9.0f, 9.0f, 9.0f};
        far.normal = {1.0f, 0.0f, 0.0f};
        regions.push_back(far);
        for (std::size_t p = 28; p < 31; ++p) labels[p] = 1;
        sorvane::reassign_unlabelled(pc, tree, regions, params, labels);
        const sorvane::Region& r = regions[1];
        std::printf("%d %d %d\n", labels[25], labels[26], labels[27]);
        std::printf("%.9g\n", regions[0].centroid[2]);
        std::printf("%g %g %g %g %g %g\n", r.centroid[0], r.centroid[1], r.centroid[2],
                    r.normal[0], r.normal[1], r.normal[2]);
        return 0;
    }
    std::unordered_set<std::size_t> unassigned{25, 26, 27};
    sorvane::reassign_leftovers(pc, tree, point_region, unassigned, regions, params, &labels, true);
    std::printf("%d %d %d\n", labels[25], labels[26], labels[27]);
    std::printf("%d %zu\n", point_region.count(25) ? 1 : 0, unassigned.size());
    if (!regions.empty()) std::printf("%.9g %zu\n", regions[0].centroid[2], regions[0].members.size());
    return 0;
}
