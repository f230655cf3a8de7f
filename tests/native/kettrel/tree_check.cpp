// Compares the searches of PointCloudTree with those of a plain index built
// over the cloud in place (the same build, without the tree's leaf-ordered
// copy) and with brute force, on clouds with duplicates, flat patches and
// NaN and infinite rows, and a chain of points hundreds of levels deep.
//   tree_check SEED
// Prints one "name value" line each:
//   searches     radius searches compared (every point and some others as
//                queries, several bounds)
//   found        points they found in all
//   order        searches whose list (indices and order) differs from the
//                plain index's, or whose visit order differs from the list
//   brute_searches  searches also made by brute force (every fifth query)
//   brute        of those, the ones whose set differs
//   knn          k-nearest searches that differ from the plain index's
//   leaf_order   1 when leaf_order() is the plain index's leaf order followed
//                by the left-out points ascending, else 0
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "common/cloud_tree.h"

namespace {

// The cloud in place, finite rows only, as the index sees it.
struct InPlace {
    const cloud::Point3* pts;
    std::vector<std::uint32_t> map;

    std::size_t kdtree_get_point_count() const { return map.size(); }
    float kdtree_get_pt(std::size_t i, std::size_t d) const { return pts[map[i]][d]; }
    template <class BBox>
    bool kdtree_get_bbox(BBox&) const { return false; }
};

using Metric = nanoflann::L2_Simple_Adaptor<float, InPlace, float, std::size_t>;
using PlainIndex = nanoflann::KDTreeSingleIndexAdaptor<Metric, InPlace, 3, std::uint32_t>;

cloud::PointCloud make_cloud(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    cloud::PointCloud pc;
    for (int i = 0; i < 3000; ++i) pc.points.push_back({u(gen), u(gen), u(gen)});
    for (int i = 0; i < 2000; ++i) pc.points.push_back({u(gen), u(gen), 0.5f});  // flat patch
    for (int i = 0; i < 500; ++i) pc.points.push_back(pc.points[gen() % pc.points.size()]);
    // One point per binade along x: each split cuts off a single point, so
    // the tree is hundreds of levels deep and a wide search has more subtrees
    // pending at once than the walk keeps on its own stack.
    for (int e = -140; e <= 126; ++e) pc.points.push_back({std::ldexp(1.0f, e), 0.25f, 0.75f});
    pc.points.push_back({nan, 0.5f, 0.5f});
    pc.points.push_back({inf, 0.5f, 0.5f});
    pc.points.push_back({0.5f, -inf, 0.5f});
    std::shuffle(pc.points.begin(), pc.points.end(), gen);
    return pc;
}

std::vector<std::size_t> brute(const cloud::PointCloud& pc, const float* q, float bound) {
    std::vector<std::size_t> out;
    for (std::size_t j = 0; j < pc.points.size(); ++j) {
        const cloud::Point3& p = pc.points[j];
        const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        if ((dx * dx + dy * dy) + dz * dz < bound) out.push_back(j);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const cloud::PointCloud pc = make_cloud(static_cast<std::uint32_t>(std::strtoul(argv[1], nullptr, 10)));
    const cloud::PointCloudTree tree(pc);
    InPlace in_place{pc.points.data(), {}};
    for (std::uint32_t i = 0; i < pc.points.size(); ++i)
        if (cloud::is_finite3(pc.points[i].data())) in_place.map.push_back(i);
    const PlainIndex plain(3, in_place, nanoflann::KDTreeSingleIndexAdaptorParams(10, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1));

    std::vector<cloud::Point3> queries = pc.points;
    queries.push_back({-5.0f, 0.5f, 0.5f});  // outside the box on one side
    queries.push_back({2.0f, 2.0f, 2.0f});   // and beyond a corner
    const float bounds[] = {0.0f, 1e-6f, 0.001f, 0.01f, 0.2f, 50.0f,
                            std::numeric_limits<float>::infinity()};
    std::size_t searches = 0, found = 0, order = 0, brute_searches = 0, brute_diff = 0, knn_diff = 0;
    cloud::NeighborList list, plain_list;
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
        const float* q = queries[qi].data();
        for (const float bound : bounds) {
            // Every point with all bounds is slow; the largest on a sample.
            if (bound > 1.0f && qi % 50 != 0) continue;
            ++searches;
            tree.radius_search(q, bound, list);
            plain_list.clear();
            if (cloud::is_finite3(q)) {
                nanoflann::RadiusResultSet<float, std::size_t> result(bound, plain_list);
                plain.findNeighbors(result, q, nanoflann::SearchParameters(0.0f, false));
                for (auto& item : plain_list) item.first = in_place.map[item.first];
            }
            std::vector<std::size_t> visited;
            tree.for_each_within(q, bound, [&](std::size_t m, const cloud::Point3& p) {
                visited.push_back(m);
                if (p != pc.points[m]) visited.push_back(SIZE_MAX);
            });
            bool same = list.size() == plain_list.size() && visited.size() == list.size();
            for (std::size_t k = 0; same && k < list.size(); ++k)
                same = list[k].first == plain_list[k].first && list[k].second == plain_list[k].second &&
                       visited[k] == list[k].first;
            order += same ? 0 : 1;
            found += list.size();
            if (qi % 5 != 0) continue;  // brute force on a sample
            ++brute_searches;
            std::vector<std::size_t> got(visited);
            std::sort(got.begin(), got.end());
            brute_diff += got == brute(pc, q, bound) ? 0 : 1;
        }
        if (!cloud::is_finite3(q) || qi % 10 != 0) continue;
        std::uint32_t idx[12], plain_idx[12];
        float d2[12], plain_d2[12];
        const std::size_t k = tree.knn_search(q, 12, idx, d2);
        const std::size_t plain_k = plain.knnSearch(q, 12, plain_idx, plain_d2);
        bool same = k == plain_k;
        for (std::size_t j = 0; same && j < k; ++j)
            same = idx[j] == in_place.map[plain_idx[j]] && d2[j] == plain_d2[j];
        knn_diff += same ? 0 : 1;
    }

    std::vector<std::uint32_t> expected;
    for (const auto slot : plain.vAcc_) expected.push_back(in_place.map[slot]);
    for (std::uint32_t i = 0; i < pc.points.size(); ++i)
        if (!cloud::is_finite3(pc.points[i].data())) expected.push_back(i);

    std::printf("searches %zu\nfound %zu\norder %zu\nbrute_searches %zu\nbrute %zu\nknn %zu\n"
                "leaf_order %d\n",
                searches, found, order, brute_searches, brute_diff, knn_diff,
                tree.leaf_order() == expected ? 1 : 0);
    return 0;
}
