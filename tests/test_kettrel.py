"""kettrel: segment_planes, its settings, its progress object and the RANSAC core."""

import decimal
import math
import random
import subprocess
import threading
import time

import numpy as np
import pytest

import kettrel
from conftest import ROOT, box_scene, grid_plane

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


# ---- mt19937 + multiply-and-reject, as a reference model -------------------------

def mt19937_words(seed):
    """32-bit outputs of a std::mt19937 constructed from `seed`."""
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        prev = state[-1]
        state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    gen = random.Random()
    gen.setstate((3, tuple(state) + (624,), None))
    return lambda: gen.getrandbits(32)


def model_draw(n, word):
    w = 1 if n <= 2**32 else 2
    bits = 32 * w

    def x():
        v = 0
        for _ in range(w):
            v = (v << 32) | word()
        return v

    m = n * x()
    low = m % 2**bits
    if low < n:
        t = (2**bits - n) % n
        while low < t:
            m = n * x()
            low = m % 2**bits
    return m >> bits


def model_trial_bound(b, n, probability):
    if b < 3 or n < 3 or b > n:
        return UINT64_MAX
    w = b / n
    p = (w * w) * w
    if p <= 0:
        return UINT64_MAX
    if p >= 1:
        return 1
    lm = math.log1p(-p)
    if not math.isfinite(lm) or lm >= 0:
        return UINT64_MAX
    prob = float(F32(probability))
    if prob > 0.999999:
        prob = 0.999999
    elif prob < 1e-9:
        prob = 1e-9
    q = math.log(prob) / lm if not math.isnan(prob) else float("nan")
    if not math.isfinite(q) or q < 1:
        return 1
    c = math.ceil(q)
    return 2**63 if c >= 2**64 else c


def test_reference_model_gives_the_seed_zero_draws():
    word = mt19937_words(0)
    assert [model_draw(1000, word) for _ in range(6)] == [548, 592, 715, 844, 602, 857]
    word = mt19937_words(0)
    assert [model_draw(10, word) for _ in range(3)] == [5, 5, 7]


# ---- native check program over the core --------------------------------------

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


@pytest.fixture(scope="module")
def core(native_program, tmp_path_factory):
    src = tmp_path_factory.mktemp("kettrel_check") / "kettrel_check.cpp"
    src.write_text(CHECK_PROGRAM)
    sources = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "src" / "kettrel").glob("*.cpp")
                     if p.name != "kettrel_module.cpp")
    exe = native_program(str(src), *sources, "src/common/cloud_tree.cpp")

    def call(*args, stdin=""):
        res = subprocess.run([str(exe), *map(str, args)], input=stdin, capture_output=True,
                             text=True, check=True)
        return res.stdout.splitlines()

    return call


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


# ---- position draws and the trial bound ----------------------------------------

@pytest.mark.parametrize("seed, n, expected", [
    (0, 1000, [548, 592, 715, 844, 602, 857]),
    (0, 10, [5, 5, 7]),
])
def test_seed_zero_draws(core, seed, n, expected):
    got = [int(v) for v in core("draws", seed, n, len(expected))[0].split()]
    assert got == expected


@pytest.mark.parametrize("seed, n", [
    (0, 1), (1, 3), (5, 2**31 + 1), (9, 2**32), (3, 2**32 + 1), (4, 3 * 2**40 + 7),
    (2, 2**63 + 5), (8, UINT64_MAX),
])
def test_draws_follow_the_reference_model(core, seed, n):
    got = [int(v) for v in core("draws", seed, n, 20)[0].split()]
    word = mt19937_words(seed)
    assert got == [model_draw(n, word) for _ in range(20)]
    assert all(0 <= v < n for v in got)


@pytest.mark.parametrize("b, n, probability, expected", [
    (500, 1000, 0.01, 35),
    (1000, 1000, 0.01, 1),
    (2, 1000, 0.01, UINT64_MAX),
    (5, 2, 0.01, UINT64_MAX),
    (1001, 1000, 0.01, UINT64_MAX),
    (500, 1000, float("nan"), 1),
    (500, 1000, 1e-30, 156),          # probability floored at 1e-9
    (3, 10**7, 0.01, 2**63),          # ceil beyond 2^64 saturates
    (3, 10**6, 0.01, None),
    (100, 10**5, 0.5, None),
    (999, 1000, 0.999999, None),
])
def test_trial_bound(core, b, n, probability, expected):
    got = int(core("bound", b, n, repr(probability))[0])
    assert got == model_trial_bound(b, n, probability)
    if expected is not None:
        assert got == expected


# ---- the extraction run and its reports -------------------------------------

def test_single_plane_taken_in_one_trial(core):
    pts = grid_plane(10, 10)
    r = extract(core, pts, cluster=2.0)
    # No 100th-trial report: the search stopped after its first valid trial.
    assert r.reports == [
        ("Searching plane 1...", 0, 100, 0, 0, 0),
        ("Searching plane 1...", 0, 100, 100, 0, 0),
        ("planes=1 | remaining=0", 1, 0, 0, 100, 0),
        ("Done", 1, 0, 0, 100, 1),
    ]
    assert r.labels == [0] * 100 and not r.cancelled
    cx, cy, cz, nx, ny, nz, d, size = r.planes[0]
    assert (float(nx), float(ny), abs(float(nz)), float(d), int(size)) == (0, 0, 1, 0, 100)
    assert sorted(r.inliers[0]) == list(range(100))


@pytest.mark.parametrize("n, min_points", [(0, 3), (50, 51), (2, 3)])
def test_too_few_points_search_nothing(core, n, min_points):
    r = extract(core, grid_plane(n, 1), min_points=min_points)
    assert r.reports == [("Searching plane 1...", 0, n, 0, 0, 0), ("Done", 0, n, 0, 0, 1)]
    assert r.labels == [-1] * n and r.planes == [] and not r.cancelled


def test_spent_trials_make_no_report(core):
    # All samples collinear: every trial is spent, none reports at t = 100, 200, 300.
    pts = np.column_stack([np.arange(50), 2 * np.arange(50), np.zeros(50)]).astype(F32)
    r = extract(core, pts, iterations=300)
    assert r.reports == [("Searching plane 1...", 0, 50, 0, 0, 0), ("Done", 0, 50, 0, 0, 1)]


def test_duplicate_draw_spends_the_first_trial(core):
    draws = [int(v) for v in core("draws", 0, 10, 30)[0].split()]
    assert draws[:3] == [5, 5, 7]
    triples = [draws[i:i + 3] for i in range(3, 30, 3)]
    second = next(t for t in triples if len(set(t)) == 3)
    r = extract(core, general_points(10), epsilon=1e-3, deg=float("nan"), cluster=1e6,
                probability=float("nan"))
    assert r.reports[:3] == [("Searching plane 1...", 0, 10, 0, 0, 0),
                             ("Searching plane 1...", 0, 10, 3, 0, 0),
                             ("planes=1 | remaining=7", 1, 7, 0, 3, 0)]
    assert sorted(r.inliers[0]) == sorted(second)


def test_equal_support_keeps_the_earlier_best(core):
    # Two parallel patches of 30 points; mixed samples fail the normal test.
    rng = np.random.default_rng(3)
    a = np.column_stack([rng.uniform(0, 1, (30, 2)), np.zeros(30)])
    b = np.column_stack([rng.uniform(0, 1, (30, 2)), np.full(30, 5.0)])
    pts = np.concatenate([a, b]).astype(F32)
    draws = [int(v) for v in core("draws", 0, 60, 3 * 35)[0].split()]
    triples = [draws[i:i + 3] for i in range(0, len(draws), 3)]
    whole = [t for t in triples if len(set(t)) == 3 and len({v // 30 for v in t}) == 1]
    assert len({t[0] // 30 for t in whole}) == 2  # both patches are hit within the 35 trials
    r = extract(core, pts, cluster=10.0)
    first_search = r.reports[:r.reports.index(("planes=1 | remaining=30", 1, 30, 0, 30, 0))]
    assert first_search == [("Searching plane 1...", 0, 60, 0, 0, 0),
                            ("Searching plane 1...", 0, 60, 30, 0, 0)]
    winner = whole[0][0] // 30
    assert r.labels == [0 if i // 30 == winner else 1 for i in range(60)]


def test_reports_are_reproducible(core):
    pts, _ = box_scene(np.random.default_rng(5), 300, noise=0.01)
    normals = np.zeros_like(pts)
    runs = [extract(core, pts, normals, deg=float("nan"), min_points=50) for _ in range(2)]
    assert runs[0].reports == runs[1].reports and runs[0].labels == runs[1].labels
    assert runs[0].planes == runs[1].planes and len(runs[0].planes) >= 3


def two_plane_reports(core, **kw):
    pts = parallel_planes()[:656]
    return extract(core, pts, cluster=0.5, min_points=100, **kw)


def test_cancel_at_the_first_report(core):
    r = two_plane_reports(core, cancel_at=0)
    assert r.cancelled and r.reports == [("Searching plane 1...", 0, 656, 0, 0, 0)]
    assert set(r.labels) == {-1} and r.planes == []


def test_cancel_at_an_acceptance_keeps_that_plane(core):
    full = two_plane_reports(core)
    at = next(i for i, rep in enumerate(full.reports) if rep[0].startswith("planes="))
    r = two_plane_reports(core, cancel_at=at)
    assert r.cancelled and r.reports == full.reports[:at + 1]
    assert len(r.planes) == 1 and r.planes[0] == full.planes[0]
    assert r.labels == [0 if v == 0 else -1 for v in full.labels]


def test_answer_to_done_is_ignored(core):
    full = two_plane_reports(core)
    r = two_plane_reports(core, cancel_at=len(full.reports) - 1)
    assert not r.cancelled and r.reports == full.reports and r.labels == full.labels


# ---- plane hypothesis and refit ------------------------------------------------

NO_PLANE = ["0", "0", "0", "0", "0", "1", "0", "0"]


def unit(v):
    v = np.asarray(v, np.float64)
    return (v / np.linalg.norm(v)).astype(F32)


@pytest.mark.parametrize("pts, normals, cos_threshold, ok, normal", [
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1)] * 3, 0.9, True, (0, 0, 1)),
    ([(0, 0, 0), (0, 1, 0), (1, 0, 0)], [(0, 0, 1)] * 3, 0.9, True, (0, 0, -1)),
    ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], [(0, 0, 1)] * 3, 0.0, False, None),
    ([(1, 2, 3), (1, 2, 3), (1, 2, 3)], [(0, 0, 1)] * 3, 0.0, False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1)] * 3, 1.0, True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1), (0, 0, 1), unit((0, 1e-3, 1))], 1.0,
     False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 0, 1), (0, 0, 1), (1, 0, 0)], 1e-7, False, None),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(1, 0, 0)] * 3, 0.0, True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(1, 0, 0)] * 3, float("nan"), True, (0, 0, 1)),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(float("nan"), 0, 0)] * 3, 0.9, True, (0, 0, 1)),
])
def test_plane_from_samples_cases(core, pts, normals, cos_threshold, ok, normal):
    out = core("sample", stdin=f"{cos_threshold!r}\n" + cloud_text(pts, normals))[0].split()
    assert out[0] == ("1" if ok else "0")
    if ok:
        assert tuple(float(v) for v in out[4:7]) == normal
    else:
        assert out[1:] == NO_PLANE


def test_plane_from_samples_nan_sample_gives_nan_plane(core):
    pts = [(0, 0, 0), (1, float("nan"), 0), (0, 1, 0)]
    out = core("sample", stdin="0.9\n" + cloud_text(pts, [(0, 0, 1)] * 3))[0].split()
    assert out[0] == "1" and all(math.isnan(float(v)) for v in out[4:8])


def test_plane_from_samples_matches_single_precision_reference(core):
    rng = np.random.default_rng(11)
    for _ in range(40):
        a, b, c = rng.uniform(-50, 50, (3, 3)).astype(F32)
        out = core("sample", stdin="nan\n" + cloud_text([a, b, c], [(0, 0, 1)] * 3))[0].split()
        u, v = b - a, c - a
        n = np.array([u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2],
                      u[0] * v[1] - u[1] * v[0]], F32)
        length = np.sqrt((n[1] * n[1] + n[2] * n[2]) + n[0] * n[0])
        n = n / length
        cen = ((a + b) + c) / F32(3)
        d = -((n[0] * cen[0] + n[1] * cen[1]) + n[2] * cen[2])
        assert out[0] == "1"
        assert f32s(out[1:8]) == [*cen, *n, d]


@pytest.mark.parametrize("pts, ok, normal", [
    ([(0, 0, 0), (1, 0, 0)], False, None),
    ([(2, 3, 4)] * 5, True, (1, 0, 0)),
])
def test_fit_plane_cases(core, pts, ok, normal):
    out = core("fit", stdin=cloud_text(pts))[0].split()
    assert out[0] == ("1" if ok else "0")
    if ok:
        assert tuple(float(v) for v in out[4:7]) == normal
        assert f32s(out[1:4]) == f32s(pts[0])
        assert float(out[7]) == -2.0
        assert int(out[8]) == len(pts)
    else:
        assert out[1:] == NO_PLANE


def test_fit_plane_collinear_points_give_a_perpendicular_normal(core):
    pts = [(t, 2 * t, 3 * t) for t in range(6)]
    out = core("fit", stdin=cloud_text(pts))[0].split()
    n = np.array([float(v) for v in out[4:7]])
    assert out[0] == "1" and abs(np.linalg.norm(n) - 1) < 1e-6
    assert abs(n @ np.array([1, 2, 3]) / math.sqrt(14)) < 1e-5


def test_fit_plane_centroid_and_offset_in_single_precision(core):
    rng = np.random.default_rng(2)
    pts = np.column_stack([rng.uniform(0, 3, (200, 2)), rng.normal(0, 0.01, 200) + 1.5])
    pts = pts.astype(F32)
    out = core("fit", stdin=cloud_text(pts))[0].split()
    sums = [F32(0)] * 3
    for p in pts:
        sums = [sums[q] + p[q] for q in range(3)]
    cen = [s / F32(len(pts)) for s in sums]
    n = f32s(out[4:7])
    assert f32s(out[1:4]) == cen
    assert F32(float(out[7])) == -((n[0] * cen[0] + n[1] * cen[1]) + n[2] * cen[2])
    assert abs(abs(float(n[2])) - 1) < 1e-4


# ---- largest cluster -----------------------------------------------------------

CHAIN = [(x, 0, 0) for x in range(5)] + [(20, 0, 0), (21, 0, 0)]


@pytest.mark.parametrize("pts, inliers, bound, expected", [
    (CHAIN, [], 1.5, []),
    (CHAIN, [3], 1.5, [3]),
    ([(0, 0, 0), (0.5, 0, 0)], [0, 1], 0.25, [0]),          # squared distance == bound
    ([(0, 0, 0), (0.5, 0, 0)], [0, 1], 0.2500001, [0, 1]),
    (CHAIN, [5, 6, 0, 1], 1.5, [5, 6]),                      # tie: first found wins
    (CHAIN, [0, 1, 3, 4], 1.5, [0, 1]),                      # point 2 is no inlier: no link
    (CHAIN, [6, 0, 1, 2], 1.5, [0, 1, 2]),
    ([(float("nan"), 0, 0), (0, 0, 0)], [0, 1], 1.5, [0]),  # NaN inlier: a cluster of one
])
def test_largest_cluster_cases(core, pts, inliers, bound, expected):
    stdin = f"{bound!r}\n" + cloud_text(pts) + f"{len(inliers)} {' '.join(map(str, inliers))}\n"
    out = core("cluster", stdin=stdin)
    assert [int(v) for v in out[0].split()] == expected


def test_largest_cluster_is_breadth_first_from_its_seed(core):
    stdin = "1.5\n" + cloud_text(CHAIN) + "5 2 0 1 3 4\n"
    got = [int(v) for v in core("cluster", stdin=stdin)[0].split()]
    assert got[0] == 2 and set(got[1:3]) == {1, 3} and set(got[3:]) == {0, 4}


# ---- normal estimation ---------------------------------------------------------

def estimated(core, pts, radius):
    out = core("normals", stdin=f"{radius!r}\n" + cloud_text(pts))
    return np.array([[float(v) for v in line.split()] for line in out]).reshape(-1, 3)


def test_normals_keep_up_without_enough_neighbours(core):
    pts = [(0, 0, 0), (10, 0, 0), (10.1, 0, 0), (float("nan"), 0, 0)]
    assert estimated(core, pts, 0.05).tolist() == [[0, 0, 1]] * 4


def test_normals_of_identical_points_are_the_first_axis(core):
    assert estimated(core, [(1, 2, 3)] * 4, 0.05).tolist() == [[1, 0, 0]] * 4


def test_normals_of_a_tilted_patch(core):
    rng = np.random.default_rng(4)
    uv = rng.uniform(0, 1, (300, 2))
    pts = np.column_stack([uv, 0.5 * uv[:, 0] + 0.25 * uv[:, 1] + 3]).astype(F32)
    got = estimated(core, pts, 0.04)
    truth = np.array([0.5, 0.25, -1]) / np.linalg.norm([0.5, 0.25, -1])
    assert np.allclose(np.linalg.norm(got, axis=1), 1, atol=1e-6)
    assert np.all(np.abs(got @ truth) > 0.9999)


def test_normals_of_empty_cloud(core):
    assert core("normals", stdin="0.1\n0\n") == []


# ---- module surface and the progress object ------------------------------------

def test_module_registers_only_its_names():
    assert kettrel.__doc__ == "Plane-only RANSAC segmentation"
    assert kettrel.Progress is kettrel._KettrelProgress
    public = {k for k in vars(kettrel) if not k.startswith("__")}
    assert public == {"_KettrelProgress", "Progress", "segment_planes"}
    assert kettrel.segment_planes.__doc__.startswith("segment_planes(coords")
    methods = [k for k in vars(kettrel.Progress) if not k.startswith("_")]
    assert methods == ["reset", "request_cancel", "cancelled", "done", "total", "stage",
                       "planes_found", "active_points_remaining", "current_best_support"]


def progress_state(p):
    return (p.done(), p.total(), p.cancelled(), p.stage(), p.planes_found(),
            p.active_points_remaining(), p.current_best_support())


def test_new_progress_object():
    assert progress_state(kettrel.Progress()) == (0, 0, False, "Idle", 0, 0, 0)


def test_progress_reset():
    p = kettrel.Progress()
    p.request_cancel()
    assert p.cancelled()
    p.reset(5)
    assert progress_state(p) == (0, 5, False, "Idle", 0, 5, 0)
    p.reset(-3)
    assert (p.total(), p.active_points_remaining()) == (-3, -3)
    p.reset(np.int64(2**62))
    assert p.total() == 2**62
    with pytest.raises(TypeError):
        p.reset(2.5)
    assert p.total() == 2**62


def test_progress_after_a_completed_run():
    p = kettrel.Progress()
    labels, stats = run(parallel_planes(), params={"cluster_epsilon": 0.5}, progress=p)
    assert progress_state(p) == (777, 777, False, "Done", 3, 0, 0)
    assert stats["num_planes"] == 3 and not stats["cancelled"]


def test_progress_subclass_is_accepted():
    class Mine(kettrel.Progress):
        pass

    p = Mine()
    run(grid_plane(12, 12, 0.1), progress=p)
    assert p.stage() == "Done" and p.planes_found() == 1


def test_cancel_before_the_call_is_cleared():
    p = kettrel.Progress()
    p.request_cancel()
    labels, stats = run(grid_plane(12, 12, 0.1), progress=p)
    assert not stats["cancelled"] and stats["num_planes"] == 1 and p.stage() == "Done"


# ---- arguments and errors --------------------------------------------------------

N = 30
COORDS = grid_plane(6, 5, 0.1)


def untouched(p):
    return p.total() == 7 and p.cancelled()


def reset_to_n(p):
    return (p.total(), p.done(), p.cancelled(), p.stage()) == (N, 0, False, "Idle")


@pytest.mark.parametrize("args, kwargs, message, state", [
    ((np.zeros((N, 2), F32),), {}, "coords must be a (N,3) float array", untouched),
    ((np.zeros(N, F32),), {}, "coords must be a (N,3) float array", untouched),
    ((np.zeros((N, 3, 1), F32),), {}, "coords must be a (N,3) float array", untouched),
    ((COORDS,), {"normal_mode": "Compute"}, "normal_mode must be 'compute' or 'use_provided'",
     reset_to_n),
    ((COORDS,), {"normal_mode": ""}, "normal_mode must be 'compute' or 'use_provided'",
     reset_to_n),
    ((COORDS,), {"normal_mode": "use_provided"}, "normal_mode='use_provided' requires normals",
     reset_to_n),
    ((COORDS,), {"normal_mode": "use_existing"}, "normal_mode='use_provided' requires normals",
     reset_to_n),
    ((COORDS, np.zeros((N, 2))), {"normal_mode": "use_provided"},
     "normals must be a (N,3) float array", reset_to_n),
    ((COORDS, np.zeros((N + 1, 3))), {"normal_mode": "use_provided"},
     "normals must have the same number of rows as coords", reset_to_n),
    ((COORDS, np.zeros((N + 1, 2))), {"normal_mode": "use_existing"},
     "normals must be a (N,3) float array", reset_to_n),
    ((COORDS,), {"params": {"seed": -1}}, None, untouched),
    ((COORDS,), {"params": {"seed": 2**32}}, None, untouched),
    ((COORDS,), {"params": {"seed": 1.0}}, None, untouched),
    ((COORDS,), {"params": {"seed": np.float64(3)}}, None, untouched),
    ((COORDS,), {"params": {"seed": "3"}}, None, untouched),
    ((COORDS,), {"params": {"seed": None}}, None, untouched),
    ((COORDS,), {"params": {"seed": 1 + 2j}}, None, untouched),
    ((COORDS,), {"params": {"min_points": 5.0}}, None, untouched),
    ((COORDS,), {"params": {"max_iterations_per_plane": -1}}, None, untouched),
    ((COORDS,), {"params": {"epsilon": "0.1"}}, None, untouched),
    ((COORDS,), {"params": {"epsilon": 0.1, "probability": None}}, None, untouched),
])
def test_runtime_errors(args, kwargs, message, state):
    p = kettrel.Progress()
    p.reset(7)
    p.request_cancel()
    with pytest.raises(RuntimeError) as err:
        kettrel.segment_planes(*args, progress=p, **kwargs)
    if message is not None:
        assert str(err.value) == message
    else:
        assert str(err.value).startswith("Unable to cast Python instance of type ")
    assert state(p)


def test_unconvertible_normals_raise_numpys_error():
    bad = [[1.0, 2.0, 3.0], [1.0, 2.0]]
    with pytest.raises(Exception) as numpy_err:
        np.asarray(bad, dtype=F32)
    p = kettrel.Progress()
    with pytest.raises(type(numpy_err.value)):
        run(COORDS[:2], bad, normal_mode="use_provided", progress=p)
    assert p.total() == 2 and p.stage() == "Idle"


@pytest.mark.parametrize("args, kwargs", [
    ((COORDS, None, "compute"), {}),
    ((COORDS,), {"params": None}),
    ((COORDS,), {"params": [("seed", 1)]}),
    ((COORDS,), {"progress": object()}),
    ((COORDS,), {"normal_mode": 5}),
    ((COORDS,), {"mode": "compute"}),
    (([["a", "b", "c"]],), {}),
    ((), {}),
])
def test_type_errors(args, kwargs):
    with pytest.raises(TypeError):
        kettrel.segment_planes(*args, **kwargs)


@pytest.mark.parametrize("module", ["sorvane", "bramid"])
def test_other_modules_progress_is_refused(module):
    other = pytest.importorskip(module)
    if not hasattr(other, "Progress"):
        pytest.skip(f"{module} has no progress class in this build")
    with pytest.raises(TypeError):
        run(COORDS, progress=other.Progress())


INT_GRID = grid_plane(6, 5, 1.0)


@pytest.mark.parametrize("coords", [
    INT_GRID.astype(np.float64), INT_GRID.tolist(), np.asfortranarray(INT_GRID),
    INT_GRID.astype(np.int64),
])
def test_coords_are_cast_to_float32(coords):
    expected = run(np.asarray(coords, F32))
    assert same_result(run(coords), expected)


@pytest.mark.parametrize("kwargs", [
    {"normal_mode": b"compute"},
    {"normal_mode": "compute", "params": {"unknown_key": "x", "Epsilon": None}},
])
def test_accepted_argument_forms(kwargs):
    assert same_result(run(COORDS, **kwargs), run(COORDS))


def test_dict_subclass_params():
    class Settings(dict):
        pass

    assert same_result(run(COORDS, params=Settings(min_points=1000)),
                       run(COORDS, params={"min_points": 1000}))


def test_compute_mode_ignores_normals():
    expected = run(COORDS)
    for junk in ("junk", np.zeros((3, 2)), [[1, 2], [3]], object()):
        assert same_result(run(COORDS, junk), expected)


def test_use_existing_is_use_provided():
    normals = up_normals(N)
    params = {"min_points": 10}
    a = run(COORDS, normals, normal_mode="use_provided", params=params)
    b = run(COORDS, normals, normal_mode="use_existing", params=params)
    c = run(COORDS, normals.tolist(), normal_mode=bytearray(b"use_provided"), params=params)
    assert same_result(a, b) and same_result(a, c) and a[1]["num_planes"] == 1


def test_provided_normals_are_not_normalised():
    pts = grid_plane(12, 12, 0.1)
    assert run(pts, up_normals(144), normal_mode="use_provided")[1]["num_planes"] == 1
    # |dot| = 0.5 is below cos(25 deg): half-length normals fail the normal test.
    assert run(pts, 0.5 * up_normals(144), normal_mode="use_provided")[1]["num_planes"] == 0


# ---- settings: seed conversion and clamps ------------------------------------------

SEED_SCENE = general_points(300, seed=1)


def seeded(seed):
    return run(SEED_SCENE, up_normals(300), normal_mode="use_provided",
               params={**FIRST_TRIAL, "seed": seed})


@pytest.mark.parametrize("given, same_as", [
    (True, 1),
    (False, 0),
    (np.int64(7), 7),
    (np.uint32(4294967295), 4294967295),
    (np.float32(7.9), 7),
    (decimal.Decimal("7.9"), 7),
])
def test_seed_conversions(given, same_as):
    assert same_result(seeded(given), seeded(same_as))


def test_seed_changes_the_result():
    assert not same_result(seeded(0), seeded(1))
    assert not same_result(seeded(0), seeded(4294967295))


def tilted_grid():
    pts = grid_plane(20, 20, 0.1).astype(np.float64)
    pts[:, 2] = 0.3 * pts[:, 0] + 0.2 * pts[:, 1]
    return pts.astype(F32), np.tile(unit((0.3, 0.2, -1.0)), (400, 1))


@pytest.mark.parametrize("value", [0.0, -1.0, float("nan"), 1e-9, float("-inf")])
def test_epsilon_floor(value):
    pts, normals = tilted_grid()
    base = {"cluster_epsilon": 1.0, "min_points": 100}
    got = run(pts, normals, normal_mode="use_provided", params={**base, "epsilon": value})
    limit = run(pts, normals, normal_mode="use_provided", params={**base, "epsilon": 1e-6})
    assert same_result(got, limit)
    assert limit[1]["num_planes"] == 1 and limit[1]["planes"][0]["size"] == 400


PERPENDICULAR = np.tile(np.array([1, 0, 0], F32), (144, 1))
TILTED_3_DEG = np.tile(unit((math.sin(math.radians(3)), 0, math.cos(math.radians(3)))), (144, 1))


@pytest.mark.parametrize("normals, degrees, planes", [
    (PERPENDICULAR, 120.0, 0),          # clamped to 89.9: perpendicular normals fail
    (PERPENDICULAR, float("inf"), 0),
    (PERPENDICULAR, 89.9, 0),
    (PERPENDICULAR, float("nan"), 1),   # NaN threshold: every normal passes
    (TILTED_3_DEG, -5.0, 0),            # clamped to 0: only exact normals pass
    (TILTED_3_DEG, float("-inf"), 0),
    (TILTED_3_DEG, 0.0, 0),
    (TILTED_3_DEG, 4.0, 1),
])
def test_normal_threshold_clamp(normals, degrees, planes):
    got = run(grid_plane(12, 12, 0.1), normals, normal_mode="use_provided",
              params={"normal_threshold_deg": degrees})
    assert got[1]["num_planes"] == planes


def three_points():
    return np.array([(0, 0, 0), (1, 0, 0), (0, 1, 0)], F32)


@pytest.mark.parametrize("value, planes", [(0, 1), (1, 1), (2, 1), (3, 1), (4, 0)])
def test_min_points_floor(value, planes):
    labels, stats = run(three_points(), params={"min_points": value, "cluster_epsilon": 5.0})
    assert stats["num_planes"] == planes
    assert labels.tolist() == ([0, 0, 0] if planes else [-1, -1, -1])


def rare_plane_scene():
    """A 4-point square on z = 0 and 8 points on a vertical line above it: only
    samples of three square corners give a valid hypothesis (1 trial in 72)."""
    square = [(0, 0, 0), (0.1, 0, 0), (0, 0.1, 0), (0.1, 0.1, 0)]
    line = [(0.05, 0.05, z) for z in range(1, 9)]
    return np.array(square + line, F32), up_normals(12)


def rare_plane(iterations, seed):
    pts, normals = rare_plane_scene()
    return run(pts, normals, normal_mode="use_provided",
               params={"min_points": 4, "cluster_epsilon": 1.0, "seed": seed,
                       "max_iterations_per_plane": iterations})


def test_max_iterations_floor():
    seeds = range(20)
    for seed in seeds:
        hundred = rare_plane(100, seed)
        for low in (0, 10, 99):
            assert same_result(rare_plane(low, seed), hundred)
    # The scene is sensitive to the trial budget.
    assert any(not same_result(rare_plane(150, s), rare_plane(100, s)) for s in seeds)


def noisy_planes():
    rng = np.random.default_rng(8)
    pts, _ = box_scene(rng, 400, noise=0.02)
    return pts


def stream_sensitive(probability):
    """A 100-point plane among 300 points in general position: the first
    search ends at its adaptive bound, and what each later search accepts
    depends on how many draws came before it."""
    plane = grid_plane(10, 10, 1.0, z=50.0) + F32(20)
    pts = np.concatenate([general_points(300, seed=4), plane])
    return run(pts, up_normals(400), normal_mode="use_provided",
               params={**FIRST_TRIAL, "probability": probability,
                       "max_iterations_per_plane": 2000})


@pytest.mark.parametrize("value, limit", [
    (0.0, 1e-6), (-1.0, 1e-6), (float("-inf"), 1e-6), (1e-7, 1e-6),
    (1.0, 0.999999), (float("inf"), 0.999999), (5.0, 0.999999),
])
def test_probability_clamp(value, limit):
    assert same_result(stream_sensitive(value), stream_sensitive(limit))


def test_probability_changes_the_result():
    assert stream_sensitive(1e-6)[1]["planes"][0]["size"] == 100
    assert not same_result(stream_sensitive(1e-6), stream_sensitive(1e-3))


def two_patches(gap):
    a = grid_plane(20, 20, 0.1)
    b = grid_plane(20, 20, 0.1)
    b[:, 0] += 1.9 + gap
    return np.concatenate([a, b])


@pytest.mark.parametrize("value", [-5.0, 0.0, float("nan"), -1.0])
def test_cluster_epsilon_falls_back_to_epsilon(value):
    pts = two_patches(1.0)
    got = run(pts, params={"cluster_epsilon": value})
    assert same_result(got, run(pts))
    assert got[1]["num_planes"] == 2
    assert got[0].tolist() == [0] * 400 + [1] * 400   # tie: the earlier patch first
    assert run(pts, params={"cluster_epsilon": 4.0})[1]["num_planes"] == 1


# ---- results --------------------------------------------------------------------

def test_statistics_layout_and_invariants():
    pts, _ = box_scene(np.random.default_rng(1), 1500)
    labels, stats = run(pts)
    assert list(stats) == ["num_points", "num_planes", "num_unassigned", "elapsed_seconds",
                           "cancelled", "planes"]
    assert labels.dtype == np.int32 and labels.shape == (len(pts),) and labels.flags.c_contiguous
    assert stats["num_points"] == len(pts) and stats["num_planes"] == len(stats["planes"])
    assert stats["num_unassigned"] == int(np.sum(labels < 0))
    assert isinstance(stats["elapsed_seconds"], float) and stats["cancelled"] is False
    assert set(np.unique(labels)) <= set(range(-1, stats["num_planes"]))
    for k, plane in enumerate(stats["planes"]):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] == int(np.sum(labels == k))
        values = [*plane["centroid"], *plane["normal"], plane["d"]]
        assert all(isinstance(v, float) and v == float(F32(v)) for v in values)
        assert abs(math.hypot(*plane["normal"]) - 1) < 1e-6
        members = pts[labels == k].astype(np.float64)
        assert np.allclose(members.mean(axis=0), plane["centroid"], atol=1e-4)
    assert stats["num_unassigned"] + sum(p["size"] for p in stats["planes"]) == len(pts)


def test_empty_cloud(capfd):
    labels, stats = run(np.zeros((0, 3), F32))
    assert labels.shape == (0,) and labels.dtype == np.int32
    assert {k: stats[k] for k in ("num_points", "num_planes", "num_unassigned", "planes")} == {
        "num_points": 0, "num_planes": 0, "num_unassigned": 0, "planes": []}
    out = capfd.readouterr().out
    assert out == f"[kettrel] Computing normals...\n[kettrel] Done in {stats['elapsed_seconds']:g}s\n"


@pytest.mark.parametrize("mode, line", [
    ("compute", "[kettrel] Computing normals..."),
    ("use_provided", "[kettrel] Using provided normals..."),
    ("use_existing", "[kettrel] Using provided normals..."),
])
def test_console_lines(capfd, mode, line):
    pts = grid_plane(12, 12, 0.1)
    _, stats = run(pts, up_normals(144), normal_mode=mode)
    out = capfd.readouterr().out
    assert out == f"{line}\n[kettrel] Done in {stats['elapsed_seconds']:g}s\n"


def test_single_plane_through_the_module():
    pts = grid_plane(30, 30, 0.05, z=2.0)
    labels, stats = run(pts)
    assert labels.tolist() == [0] * 900
    plane = stats["planes"][0]
    assert plane["size"] == 900 and abs(plane["normal"][2]) > 1 - 1e-6
    assert plane["d"] == pytest.approx(-2.0 * plane["normal"][2], abs=1e-6)


def test_min_points_above_n_leaves_everything_unlabelled():
    p = kettrel.Progress()
    labels, stats = run(grid_plane(10, 10, 0.1), params={"min_points": 101}, progress=p)
    assert set(labels.tolist()) == {-1} and stats["num_planes"] == 0
    assert progress_state(p) == (100, 100, False, "Done", 0, 100, 0)


@pytest.mark.parametrize("collinear_first, expected", [
    (False, [548, 592, 715]),
    (True, [602, 844, 857]),
])
def test_seed_zero_first_trials_through_the_module(collinear_first, expected):
    pts = general_points(1000)
    if collinear_first:
        pts[[548, 592, 715]] = [(10, 10, 10), (11, 12, 13), (12, 14, 16)]
    labels, stats = run(pts, up_normals(1000), normal_mode="use_provided", params=FIRST_TRIAL)
    assert np.flatnonzero(labels == 0).tolist() == expected
    assert stats["planes"][0]["size"] == 3


def test_normal_threshold_nan_lets_every_normal_pass():
    pts = grid_plane(12, 12, 0.1)
    assert run(pts, PERPENDICULAR, normal_mode="use_provided")[1]["num_planes"] == 0
    got = run(pts, PERPENDICULAR, normal_mode="use_provided",
              params={"normal_threshold_deg": float("nan")})
    assert got[1]["num_planes"] == 1 and got[0].tolist() == [0] * 144


def test_probability_nan_stops_each_search_at_min_points():
    # Every bound is 1: with min_points 3 each accepted plane is one valid sample.
    pts = general_points(60)
    labels, stats = run(pts, up_normals(60), normal_mode="use_provided", params=FIRST_TRIAL)
    assert stats["num_planes"] == 20 and all(p["size"] == 3 for p in stats["planes"])


def test_only_the_larger_patch_of_a_plane_is_labelled():
    big = grid_plane(20, 20, 0.1)
    small = grid_plane(10, 10, 0.1)
    small[:, 0] += 5.0
    pts = np.concatenate([small, big])
    labels, stats = run(pts, params={"min_points": 150})
    assert stats["num_planes"] == 1 and stats["planes"][0]["size"] == 400
    assert labels.tolist() == [-1] * 100 + [0] * 400
    labels, stats = run(pts, params={"min_points": 50})
    assert labels.tolist() == [1] * 100 + [0] * 400


def test_same_seed_same_result():
    pts = noisy_planes()
    first = run(pts, params={"seed": 3, "min_points": 30})
    assert same_result(first, run(pts, params={"seed": 3, "min_points": 30}))


def test_box_faces_come_out_as_planes():
    pts, face = box_scene(np.random.default_rng(2), 3000)
    labels, stats = run(pts)
    # The six faces come first; strips of edge points may follow as small planes.
    assert stats["num_planes"] >= 6
    assert all(p["size"] < 300 for p in stats["planes"][6:])
    axes = [(2, 0.0), (2, 2.0), (1, 0.0), (1, 2.0), (0, 0.0), (0, 2.0)]
    found = set()
    for k, plane in enumerate(stats["planes"][:6]):
        axis = int(np.argmax(np.abs(plane["normal"])))
        assert abs(abs(plane["normal"][axis]) - 1) < 1e-3
        offset = -plane["d"] * np.sign(plane["normal"][axis])
        f = axes.index((axis, round(offset, 1)))
        found.add(f)
        assert abs(offset - axes[f][1]) < 1e-3
        on_face = labels[face == f]
        assert np.mean(on_face == k) > 0.8
    assert found == set(range(6))


# ---- non-finite input --------------------------------------------------------------

@pytest.mark.parametrize("mode", ["compute", "use_provided"])
@pytest.mark.parametrize("where", ["first", "middle", "last"])
def test_nan_row_changes_nothing_for_finite_points(mode, where):
    pts = parallel_planes()
    at = {"first": 0, "middle": len(pts) // 2, "last": len(pts)}[where]
    with_nan = np.insert(pts, at, [np.nan, 0.0, 0.0], axis=0)
    kw = {"params": {"cluster_epsilon": 0.5}, "normal_mode": mode}
    ref = run(pts, up_normals(len(pts)), **kw)
    got = run(with_nan, up_normals(len(with_nan)), **kw)
    finite = np.delete(got[0], at)
    assert got[0][at] == -1
    assert np.array_equal(finite, ref[0]) and got[1]["planes"] == ref[1]["planes"]
    assert ref[1]["num_planes"] == 3


def test_nan_points_are_no_inliers():
    # A hypothesis through a NaN point must not take the whole blob as a plane.
    rng = np.random.default_rng(6)
    blob = rng.uniform(0, 1, (400, 3)).astype(F32)
    pts = np.concatenate([blob, np.full((100, 3), np.nan, F32)])
    rng.shuffle(pts)
    labels, stats = run(pts, up_normals(500), normal_mode="use_provided",
                        params={"min_points": 100, "cluster_epsilon": 0.1})
    assert stats["num_planes"] == 0 and set(labels.tolist()) == {-1}


def test_nan_rows_of_a_plane_stay_unlabelled():
    pts = grid_plane(12, 12, 0.1)
    pts[::7, 1] = np.nan
    labels, stats = run(pts)
    nan_rows = np.isnan(pts).any(axis=1)
    assert np.all(labels[nan_rows] == -1) and np.all(labels[~nan_rows] == 0)
    assert np.isfinite(stats["planes"][0]["d"])


def test_infinite_and_huge_coordinates_do_not_crash():
    pts = grid_plane(12, 12, 0.1)
    pts[3] = [np.inf, 0, 0]
    pts[4] = [-np.inf, np.inf, np.nan]
    pts[5] = [3e38, -3e38, 3e38]
    labels, stats = run(pts)
    assert labels.shape == (144,) and stats["num_points"] == 144


# ---- cancellation from another thread --------------------------------------------

def test_cancel_from_another_thread_while_searching():
    rng = np.random.default_rng(9)
    pts, _ = box_scene(rng, 20000)
    clutter = rng.uniform(0.2, 1.8, (20000, 3)).astype(F32)
    pts = np.concatenate([pts, clutter])
    p = kettrel.Progress()
    seen = {}

    def canceller():
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            if p.planes_found() >= 1:
                seen["stage"] = p.stage()
                p.request_cancel()
                return
            time.sleep(0.001)

    thread = threading.Thread(target=canceller)
    thread.start()
    labels, stats = run(pts, params={"min_points": 500, "max_iterations_per_plane": 10**6},
                        progress=p)
    thread.join()
    assert "stage" in seen
    assert stats["cancelled"] is True
    assert 1 <= stats["num_planes"] <= 6 and stats["num_planes"] == p.planes_found()
    assert p.stage() != "Done" and p.done() < p.total()
    assert p.done() == sum(pl["size"] for pl in stats["planes"])
    for k, plane in enumerate(stats["planes"]):
        assert plane["size"] == int(np.sum(labels == k))
