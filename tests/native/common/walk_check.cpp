// Compares the box walk of PointCloudTree (for_each_run_within, for_each_within,
// gather_within, gather_batches and count_within), and its leaf-by-leaf walk
// of the index (for_each_leaf_within), with the radius search of a plain index built over the
// cloud in place: the same points in the same order, and counts equal to
// their number, for every query and bound tried.
//   walk_check CLOUD SEED
//   walk_check thresholds SEED
// checks split_threshold instead: for split values of every sign and size,
// a query v goes to the low side first, (v - divlow) + (v - divhigh) < 0,
// exactly when v is below the threshold, for v at the threshold, the floats
// beside it and many others; prints "pairs" and "mismatches".
// CLOUD is one of: cube (uniform), sheet (a dense noisy plane in scan-line
// order), frame (a table top, a box and a wall, as a depth camera sees them),
// coincident (few distinct points, each many times), far (a wall 10^5 to
// 10^6 m from the origin), deep (one point per binade, beside a cube).
// Bounds: 0, negative, NaN, +-inf, subnormal, many radii around the point
// spacing, and squared distances of actual neighbours and the floats next
// to them. Prints one "name value" line each:
//   searches    walks compared
//   found       points the plain index listed in all
//   order       walks whose points or order differ from the plain index's
//   count       walks whose count_within differs from the plain list's size
//   whole       points listed in runs of whole leaves or subtrees
//   bytes       box table bytes per indexed point
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/cloud_tree.h"

namespace {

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

struct Cloud {
    cloud::PointCloud pc;
    float spacing;  // about the distance of neighbouring points
};

Cloud make_cloud(const std::string& kind, std::mt19937& gen) {
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Cloud c;
    auto& pts = c.pc.points;
    if (kind == "cube") {
        for (int i = 0; i < 20000; ++i) pts.push_back({u(gen), u(gen), u(gen)});
        c.spacing = 0.04f;
    } else if (kind == "sheet") {
        for (int row = 0; row < 200; ++row)
            for (int col = 0; col < 200; ++col)
                pts.push_back({col * 0.002f, row * 0.002f, 0.001f * noise(gen)});
        c.spacing = 0.002f;
    } else if (kind == "frame") {
        // Rays of a 160 x 120 camera 0.8 m over a table, a box on it and a
        // wall behind; a third of the rays miss (NaN rows), in raster order.
        const float nan = std::numeric_limits<float>::quiet_NaN();
        for (int v = 0; v < 120; ++v)
            for (int w = 0; w < 160; ++w) {
                const float x = (w - 80) * 0.004f, y = (v - 60) * 0.004f;
                float z = 0.8f;
                if (y < -0.15f) z = 0.8f - (-0.15f - y) * 2.0f;    // the wall rising
                if (std::fabs(x) < 0.06f && std::fabs(y) < 0.05f) z = 0.7f;  // the box
                if (u(gen) < 0.33f) pts.push_back({nan, nan, nan});
                else pts.push_back({x * z / 0.8f, y * z / 0.8f, z + 0.002f * noise(gen)});
            }
        c.spacing = 0.004f;
    } else if (kind == "coincident") {
        std::vector<cloud::Point3> seeds;
        for (int i = 0; i < 40; ++i) seeds.push_back({u(gen), u(gen), 0.5f * u(gen)});
        for (int i = 0; i < 6000; ++i) pts.push_back(seeds[gen() % seeds.size()]);
        for (int i = 0; i < 500; ++i) pts.push_back({0.25f, 0.25f, 0.25f});
        c.spacing = 0.1f;
    } else if (kind == "far") {
        const float x0 = 1e5f + 9e5f * u(gen), y0 = 1e5f + 9e5f * u(gen);
        for (int i = 0; i < 15000; ++i)
            pts.push_back({x0 + 20.0f * u(gen), y0 + 0.01f * noise(gen), 100.0f + 10.0f * u(gen)});
        c.spacing = 0.15f;
    } else if (kind == "deep") {
        for (int i = 0; i < 3000; ++i) pts.push_back({u(gen), u(gen), u(gen)});
        for (int e = -140; e <= 126; ++e) pts.push_back({std::ldexp(1.0f, e), 0.25f, 0.75f});
        c.spacing = 0.07f;
    } else {
        std::fprintf(stderr, "unknown cloud %s\n", kind.c_str());
        std::exit(2);
    }
    std::shuffle(pts.begin(), pts.end(), gen);
    if (kind == "sheet" || kind == "frame") {  // scan order kept
        std::sort(pts.begin(), pts.end(), [](const cloud::Point3& a, const cloud::Point3& b) {
            return std::make_pair(a[1], a[0]) < std::make_pair(b[1], b[0]);
        });
    }
    return c;
}

// Records what the walk hands over; `whole` counts the points of runs.
struct Record {
    std::vector<std::size_t> got;
    std::size_t whole = 0;
    void run(const cloud::Point3*, const std::uint32_t* input, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) got.push_back(input[k]);
        whole += n;
    }
    void hits(const cloud::Point3*, const std::uint32_t* input, const std::uint32_t* h,
              std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) got.push_back(input[h[k]]);
    }
};

int check_thresholds(std::mt19937& gen) {
    const float inf = std::numeric_limits<float>::infinity();
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::uniform_int_distribution<int> binade(-149, 127);
    const auto random_value = [&] { return std::ldexp(u(gen), binade(gen)); };
    std::size_t pairs = 0, mismatches = 0;
    const auto check = [&](float lo, float hi) {
        ++pairs;
        const float t = cloud::split_threshold(lo, hi);
        std::vector<float> vs = {t, std::nextafter(t, -inf), std::nextafter(t, inf), lo, hi,
                                 std::nextafter(lo, -inf), std::nextafter(hi, inf), 0.0f, -0.0f,
                                 inf, -inf, lo + (hi - lo) * 0.5f};
        for (int k = 0; k < 20; ++k) vs.push_back(random_value());
        for (const float v : vs)
            if (((v - lo) + (v - hi) < 0.0f) != (v < t)) ++mismatches;
    };
    for (int k = 0; k < 20000; ++k) {
        float lo = random_value(), hi = random_value();
        if (k % 4 == 0) hi = std::nextafter(lo, inf);      // a split between neighbouring floats
        else if (k % 4 == 1) hi = lo;                       // coincident points
        else if (k % 4 == 2) hi = lo + std::fabs(u(gen));   // near each other
        if (hi < lo) std::swap(lo, hi);
        check(lo, hi);
    }
    // Extremes, and split values in either order.
    for (const float lo : {0.0f, -0.0f, 1e-45f, -1e-45f, 3.4e38f, -3.4e38f, 512345.6f})
        for (const float hi : {0.0f, 1e-45f, 3.4e38f, -3.4e38f, 512345.7f}) check(lo, hi);
    std::printf("pairs %zu\nmismatches %zu\n", pairs, mismatches);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::mt19937 gen(static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)));
    if (std::string(argv[1]) == "thresholds") return check_thresholds(gen);
    const Cloud c = make_cloud(argv[1], gen);
    const cloud::PointCloud& pc = c.pc;
    const cloud::PointCloudTree tree(pc);
    InPlace in_place{pc.points.data(), {}};
    for (std::uint32_t i = 0; i < pc.points.size(); ++i)
        if (cloud::is_finite3(pc.points[i].data())) in_place.map.push_back(i);
    const PlainIndex plain(3, in_place, nanoflann::KDTreeSingleIndexAdaptorParams(
                                            10, nanoflann::KDTreeSingleIndexAdaptorFlags::None, 1));

    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> fixed = {0.0f, -0.0f, -1.0f, nan, inf, -inf, 1e-42f, 1e-30f, 3e38f,
                                std::numeric_limits<float>::max()};
    for (const float k : {0.3f, 1.0f, 2.0f, 5.0f, 12.0f, 30.0f}) {
        const float r = k * c.spacing;
        fixed.push_back(r * r);
    }

    std::size_t searches = 0, found = 0, order_diff = 0, count_diff = 0, whole = 0;
    cloud::NeighborList plain_list;
    Record rec;
    std::vector<std::size_t> each;
    std::vector<cloud::Point3> coords, batched, buf, by_leaf;
    const auto compare = [&](const float* q, float bound) {
        ++searches;
        plain_list.clear();
        if (cloud::is_finite3(q) && !in_place.map.empty()) {
            nanoflann::RadiusResultSet<float, std::size_t> result(bound, plain_list);
            plain.findNeighbors(result, q, nanoflann::SearchParameters(0.0f, false));
        }
        rec.got.clear();
        rec.whole = 0;
        tree.for_each_run_within(q, bound, rec);
        each.clear();
        tree.for_each_within(q, bound, [&](std::size_t m, const cloud::Point3& p) {
            each.push_back(std::memcmp(p.data(), pc.points[m].data(), sizeof(p)) == 0 ? m : SIZE_MAX);
        });
        // The coordinates gathered at once and in batches of 512.
        const std::size_t gathered = tree.gather_within(q, bound, coords);
        batched.clear();
        std::size_t total = 0;
        const auto take = [&](const cloud::Point3* p, std::size_t n) { batched.insert(batched.end(), p, p + n); };
        const std::size_t left = tree.gather_batches(q, bound, buf, 512, take, total);
        batched.insert(batched.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(left));
        // And the index's own walk, leaf by leaf.
        by_leaf.clear();
        tree.for_each_leaf_within(q, bound, [&](const cloud::Point3* p, const std::uint32_t* h, std::size_t n) {
            for (std::size_t k = 0; k < n; ++k) by_leaf.push_back(p[h[k]]);
        });
        bool same = rec.got.size() == plain_list.size() && each == rec.got &&
                    gathered == plain_list.size() && batched.size() == plain_list.size() &&
                    total == plain_list.size() && by_leaf.size() == plain_list.size();
        for (std::size_t k = 0; same && k < plain_list.size(); ++k) {
            const std::size_t m = in_place.map[plain_list[k].first];
            same = rec.got[k] == m && std::memcmp(coords[k].data(), pc.points[m].data(), 12) == 0 &&
                   std::memcmp(batched[k].data(), pc.points[m].data(), 12) == 0 &&
                   std::memcmp(by_leaf[k].data(), pc.points[m].data(), 12) == 0;
        }
        order_diff += same ? 0 : 1;
        count_diff += tree.count_within(q, bound) == plain_list.size() ? 0 : 1;
        found += plain_list.size();
        whole += rec.whole;
        return plain_list.size();
    };

    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    // About 1500 queries, taken along the rows.
    const std::size_t stride = std::max<std::size_t>(7, pc.points.size() / 1500);
    for (std::size_t qi = 0; qi < pc.points.size(); qi += stride) {
        cloud::Point3 q = pc.points[qi];
        if (qi % 3 == 1 && cloud::is_finite3(q.data()))  // off the points
            for (int a = 0; a < 3; ++a) q[a] += c.spacing * jitter(gen);
        for (const float bound : fixed) compare(q.data(), bound);
        if (!cloud::is_finite3(q.data())) continue;
        // Bounds equal to actual squared distances, and the floats beside
        // them, where the strict test decides.
        const cloud::Point3& p = pc.points[gen() % pc.points.size()];
        if (!cloud::is_finite3(p.data())) continue;
        const float dx = q[0] - p[0], dy = q[1] - p[1], dz = q[2] - p[2];
        const float d2 = (dx * dx + dy * dy) + dz * dz;
        if (!(d2 < 200.0f * c.spacing * c.spacing)) continue;
        for (const float bound : {d2, std::nextafter(d2, inf), std::nextafter(d2, 0.0f)})
            compare(q.data(), bound);
    }
    const cloud::Point3 odd[] = {{-5.0f, 0.5f, 0.5f}, {2e6f, 2e6f, 2e6f}, {nan, 0.0f, 0.0f},
                                 {inf, 0.0f, 0.0f}};
    for (const cloud::Point3& q : odd)
        for (const float bound : fixed) compare(q.data(), bound);

    std::printf("searches %zu\nfound %zu\norder %zu\ncount %zu\nwhole %zu\nbytes %.2f\n", searches,
                found, order_diff, count_diff, whole,
                static_cast<double>(tree.box_table_bytes()) /
                    static_cast<double>(std::max<std::size_t>(tree.indexed_count(), 1)));
    return 0;
}
