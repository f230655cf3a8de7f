"""Seeded synthetic scenes shared by the module tests."""

import pathlib
import subprocess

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


@pytest.fixture
def rng():
    return np.random.default_rng(12345)


@pytest.fixture(scope="module")
def flat_plane():
    """A noise-free patch of z = 0, 4 x 2, dense enough for one region per chunk."""
    return plane_patch(np.random.default_rng(7), 20000, size=(4.0, 2.0))


ROOT = pathlib.Path(__file__).resolve().parents[1]


@pytest.fixture(scope="session")
def native_program(tmp_path_factory):
    """Compiles a C++ check program from tests/native against the core sources.

    Usage: exe = native_program("tests/native/x.cpp", "src/sorvane/y.cpp", ...)
    """
    out = tmp_path_factory.mktemp("native")
    built = {}

    def build(main, *sources):
        key = (main, sources)
        if key not in built:
            exe = out / pathlib.Path(main).stem
            cmd = ["g++", "-std=c++17", "-O2", "-ffp-contract=off", "-pthread",
                   f"-I{ROOT / 'src'}", "-I/usr/include/eigen3",
                   str(ROOT / main), *(str(ROOT / s) for s in sources), "-o", str(exe)]
            res = subprocess.run(cmd, capture_output=True, text=True)
            if res.returncode != 0:
                pytest.fail(f"compiling {main} failed:\n{res.stderr}")
            built[key] = exe
        return built[key]

    return build


def run_native(exe, *args):
    """Runs a compiled check program; returns its stdout lines."""
    res = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True)
    return res.stdout.splitlines()


# ---- check programs over the cores ---------------------------------------------

SORVANE_CORE_SOURCES = (
    "src/sorvane/components.cpp", "src/sorvane/grower.cpp", "src/sorvane/normals.cpp",
    "src/sorvane/params.cpp", "src/sorvane/region.cpp", "src/sorvane/seeded_grower.cpp",
    "src/common/cloud_tree.cpp",
)


@pytest.fixture(scope="session")
def check(native_program):
    """Runs tests/native/grower_check.cpp: check(cmd, *args, points=, normals=) -> lines."""
    exe = native_program("tests/native/grower_check.cpp", *SORVANE_CORE_SOURCES)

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
def native_parallel(tmp_path_factory):
    """Builds a check program from tests/native with core sources, compiling
    the files in parallel; returns the executable."""
    out = tmp_path_factory.mktemp("segment_native")
    flags = ["-std=c++17", "-O2", "-ffp-contract=off", "-pthread", f"-I{ROOT / 'src'}",
             "-I/usr/include/eigen3"]
    built = {}

    def build(main, *sources):
        if main in built:
            return built[main]
        stem = main.rsplit("/", 1)[-1][:-4]
        files = [main, *sources]
        objects = [out / f"{stem}.{k}.o" for k in range(len(files))]
        jobs = [subprocess.Popen(["g++", *flags, "-c", str(ROOT / src), "-o", str(obj)],
                                 stderr=subprocess.PIPE, text=True)
                for src, obj in zip(files, objects)]
        errors = [job.communicate()[1] for job in jobs if job.wait() != 0]
        if errors:
            pytest.fail(f"compiling {main} failed:\n" + "\n".join(errors))
        exe = out / stem
        subprocess.run(["g++", "-pthread", *map(str, objects), "-o", str(exe)], check=True)
        built[main] = exe
        return exe

    return build


@pytest.fixture(scope="session")
def core(native_program, tmp_path_factory):
    """Runs the kettrel check program: core(cmd, *args, stdin=) -> lines."""
    from kettrel_helpers import CHECK_PROGRAM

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
