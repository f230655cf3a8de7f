"""Seeded synthetic scenes shared by the module tests."""

import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest


def plane_patch(rng, n, origin=(0.0, 0.0, 0.0), u=(1.0, 0.0, 0.0), v=(0.0, 1.0, 0.0),
                size=(1.0, 1.0), noise=0.0):
    """n points spread uniformly over the parallelogram origin + s*u + t*v."""
    origin, u, v = (np.asarray(a, dtype=np.float64) for a in (origin, u, v))
    s = rng.uniform(0.0, size[0], n)[:, None]
    t = rng.uniform(0.0, size[1], n)[:, None]
    pts = origin + s * u + t * v
    if noise:
        normal = np.cross(u, v)
        normal /= np.linalg.norm(normal)
        pts += rng.normal(0.0, noise, n)[:, None] * normal
    return pts.astype(np.float32)


def grid_plane(nx, ny, spacing=1.0, z=0.0):
    """A regular nx x ny grid in the plane z = const, row-major in x then y."""
    xs, ys = np.meshgrid(np.arange(nx) * spacing, np.arange(ny) * spacing, indexing="ij")
    return np.column_stack([xs.ravel(), ys.ravel(), np.full(nx * ny, z)]).astype(np.float32)


def box_scene(rng, n_per_face, size=2.0, noise=0.0):
    """The six faces of an axis-aligned cube of edge `size`; returns (points, face id)."""
    faces, ids = [], []
    s = size
    specs = [
        ((0, 0, 0), (1, 0, 0), (0, 1, 0)),
        ((0, 0, s), (1, 0, 0), (0, 1, 0)),
        ((0, 0, 0), (1, 0, 0), (0, 0, 1)),
        ((0, s, 0), (1, 0, 0), (0, 0, 1)),
        ((0, 0, 0), (0, 1, 0), (0, 0, 1)),
        ((s, 0, 0), (0, 1, 0), (0, 0, 1)),
    ]
    for k, (o, u, v) in enumerate(specs):
        faces.append(plane_patch(rng, n_per_face, o, u, v, (s, s), noise))
        ids.append(np.full(n_per_face, k))
    return np.concatenate(faces), np.concatenate(ids)


def room_scene(rng, n_total=500_000, noise=0.002):
    """Floor, four walls and a table top of a 6 x 5 x 3 room, plus 1% clutter.

    Returns (points, plane id) with -1 for the clutter points.
    """
    w, d, h = 6.0, 5.0, 3.0
    specs = [
        ((0, 0, 0), (1, 0, 0), (0, 1, 0), (w, d)),            # floor
        ((0, 0, 0), (1, 0, 0), (0, 0, 1), (w, h)),            # wall y = 0
        ((0, d, 0), (1, 0, 0), (0, 0, 1), (w, h)),            # wall y = d
        ((0, 0, 0), (0, 1, 0), (0, 0, 1), (d, h)),            # wall x = 0
        ((w, 0, 0), (0, 1, 0), (0, 0, 1), (d, h)),            # wall x = w
        ((2.0, 1.5, 0.75), (1, 0, 0), (0, 1, 0), (1.5, 1.0)),  # table top
    ]
    areas = np.array([s[3][0] * s[3][1] for s in specs])
    n_clutter = n_total // 100
    counts = np.floor(areas / areas.sum() * (n_total - n_clutter)).astype(int)
    parts, ids = [], []
    for k, ((o, u, v, size), n) in enumerate(zip(specs, counts)):
        parts.append(plane_patch(rng, n, o, u, v, size, noise))
        ids.append(np.full(n, k))
    clutter = rng.uniform((0.5, 0.5, 0.2), (w - 0.5, d - 0.5, h - 0.5), (n_clutter, 3))
    parts.append(clutter.astype(np.float32))
    ids.append(np.full(n_clutter, -1))
    return np.concatenate(parts), np.concatenate(ids)


def tilted_floor(n, side, height, upright=False, seed=0):
    """n points of a side x side floor tilted 1 degree about the y axis, with
    2 mm noise, standing at z = height; upright, the same plane stood up as a
    wall at x = 45 + height. Made in float64, returned as float32."""
    rng = np.random.default_rng(seed)
    u, v = rng.uniform(0.0, side, (2, n))
    tilt = np.radians(1.0)
    lift = u * np.sin(tilt) + rng.normal(0.0, 0.002, n)
    if upright:
        pts = np.column_stack([45.0 + height + lift, v, u * np.cos(tilt)])
    else:
        pts = np.column_stack([u * np.cos(tilt), v, height + lift])
    return pts.astype(np.float32)


def far_wall(x0, n=40_000, y0=300_000.0, along_x=False, seed=3):
    """n points of a 20 m x 10 m wall with 2 mm noise: parallel to the y-z
    plane at x = x0, y running from y0; along_x, parallel to the x-z plane at
    y = y0, x running from x0. Made in float64, returned as float32."""
    rng = np.random.default_rng(seed)
    s, t = rng.uniform(size=(2, n))
    if along_x:
        pts = np.column_stack([x0 + 20 * s, np.full(n, y0), 10 * t])
    else:
        pts = np.column_stack([np.full(n, x0), y0 + 20 * s, 10 * t])
    return (pts + rng.normal(0.0, 0.002, (n, 3))).astype(np.float32)


def reference_plane(pts):
    """The float64 least-squares plane of the points: (centroid, unit normal)."""
    q = pts.astype(np.float64)
    c = q.mean(axis=0)
    return c, np.linalg.eigh((q - c).T @ (q - c))[1][:, 0]


def plane_error(pts, centroid, normal):
    """(offset of the centroid from the reference plane along its normal,
    angle in degrees between the normals, largest point distance from the
    plane)."""
    c_ref, n_ref = reference_plane(pts)
    c = np.asarray(centroid, np.float64)
    n = np.asarray(normal, np.float64)
    n /= np.linalg.norm(n)
    offset = abs(n_ref @ (c - c_ref))
    angle = np.degrees(np.arccos(min(1.0, abs(n @ n_ref))))
    return offset, angle, np.abs((pts.astype(np.float64) - c) @ n).max()


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(scope="module")
def flat_plane():
    """A noise-free patch of z = 0, 4 x 2, dense enough for one region per chunk."""
    return plane_patch(np.random.default_rng(7), 20000, size=(4.0, 2.0))


ROOT = pathlib.Path(__file__).resolve().parents[1]

# True when a sanitizer runtime is loaded into this process (scripts/sanitize.sh
# and scripts/tsan.sh preload one).
with open("/proc/self/maps") as _maps:
    SANITIZED = any(lib in line for line in _maps for lib in ("libasan", "libtsan"))


def build_tree():
    """The build folder of the modules under test: a build folder on the module
    search path (dev and sanitizer builds), else the one that installed them
    (build/<wheel tag>, see pyproject.toml)."""
    for entry in sys.path:
        if entry and (pathlib.Path(entry) / "CMakeCache.txt").is_file():
            return pathlib.Path(entry).resolve()
    trees = sorted((ROOT / "build").glob("*/CMakeCache.txt"))
    if len(trees) != 1:
        pytest.fail(f"expected one install build under {ROOT / 'build'}, found {len(trees)}: "
                    "run scripts/setup.sh or put a build folder on PYTHONPATH")
    return trees[0].parent


def missing_program_hint(tree, name):
    """How to build check program `name` into build folder `tree`: configured
    without BUILD_NATIVE_CHECKS, the folder has to be configured with it first."""
    build = f"cmake --build {tree} --target {name}"
    cache = (tree / "CMakeCache.txt").read_text()
    value = re.search(r"^BUILD_NATIVE_CHECKS:\w+=(.*)$", cache, re.M)
    if value and value.group(1).strip().upper() in ("ON", "YES", "TRUE", "Y", "1"):
        return build
    return (f"{tree} is configured without the check programs: cmake {tree} "
            f"-DBUILD_NATIVE_CHECKS=ON && {build} (scripts/setup.sh, scripts/dev_build.sh "
            "and the sanitizer stages build with them)")


@pytest.fixture(scope="session")
def native_program():
    """Path of a check program of tests/native/<module>/, which CMake builds
    with its module into native/ of the build folder when configured with
    BUILD_NATIVE_CHECKS=ON.

    Usage: exe = native_program("chunk_check")
    """
    tree = build_tree()

    def find(name):
        exe = tree / "native" / name
        if not exe.is_file():
            pytest.fail(f"{exe} is missing: {missing_program_hint(tree, name)}")
        return exe

    return find


def run_native(exe, *args):
    """Runs a compiled check program; returns its stdout lines."""
    res = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True)
    return res.stdout.splitlines()


# ---- check programs over the cores ---------------------------------------------

@pytest.fixture(scope="session")
def check(native_program):
    """Runs the grower_check program: check(cmd, *args, points=, normals=) -> lines."""
    exe = native_program("grower_check")

    def run(*args, points=None, normals=None):
        text = ""
        if points is not None:
            pts = np.asarray(points, dtype=np.float32).reshape(-1, 3)
            cols = [pts] if normals is None else [pts, np.asarray(normals, np.float32).reshape(-1, 3)]
            rows = np.hstack(cols)
            text = "\n".join(" ".join(repr(float(v)) for v in row) for row in rows) + "\n"
        res = subprocess.run([str(exe), *map(str, args)], input=text, capture_output=True,
                             text=True, check=True)
        return res.stdout.splitlines()

    return run


@pytest.fixture(scope="session")
def core(native_program):
    """Runs tests/native/kettrel/kettrel_check.cpp: core(cmd, *args, stdin=) -> lines."""
    exe = native_program("kettrel_check")

    def call(*args, stdin=""):
        res = subprocess.run([str(exe), *map(str, args)], input=stdin, capture_output=True,
                             text=True, check=True)
        return res.stdout.splitlines()

    return call
