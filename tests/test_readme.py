"""The README's code runs as it stands, and the settings reference covers every key the code reads."""

import json
import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

import bramid
import kettrel
import sorvane
import subsampling

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = ROOT / "README.md"
SETTINGS = ROOT / "docs" / "settings.md"


def readme_blocks():
    return re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)


# ---- the README's snippets ------------------------------------------------------

# Runs the blocks in order in one namespace, then evaluates each check there and
# prints the outcomes as one JSON line.
CHILD = r"""
import json, sys
job = json.loads(sys.stdin.read())
ns = {"__name__": "__main__"}
for k, code in enumerate(job["blocks"], 1):
    exec(compile(code, f"README.md, python block {k}", "exec"), ns)
outcome = {}
for name, expr in job["checks"]:
    try:
        outcome[name] = bool(eval(expr, ns))
    except Exception as exc:
        outcome[name] = f"{type(exc).__name__}: {exc}"
sys.stdout.flush()
print("CHECKS " + json.dumps(outcome))
"""

# What the snippets' results must show: planes found, a region grown, strips merged.
CHECKS = [
    ("thinning keeps part of the scene", "0 < len(thin) < len(pts) and mask.dtype == bool"),
    ("the estimate suits the scene's spacing", "0.02 < eps < 0.2 and 10 < tau < 1000"),
    ("sorvane finds the floor and the two walls",
     "info['num_regions_post_merge'] >= 3"
     " and np.sort(np.bincount(labels))[-3:].sum() > 0.85 * len(thin)"),
    ("leftovers become labels of their own",
     "info['num_unassigned'] == 0 and labels.min() >= 0"
     " and np.unique(labels).size > info['num_regions_post_merge']"),
    ("the progress object saw the whole run", "progress.done() == progress.total() > 0"),
    ("the seeded region is the floor",
     "grow_info['accepted'] and 0 in indices and indices.size > 5000"
     " and np.ptp(thin[indices, 2]) < 0.05"),
    ("kettrel finds three axis-aligned planes",
     "stats['num_planes'] == 3"
     " and sorted(int(np.argmax(np.abs(p['normal']))) for p in stats['planes']) == [0, 1, 2]"),
    ("bramid joins the strips into the three planes",
     "merge_stats['num_input_regions'] > merge_stats['num_output_regions'] == 3"),
    ("without global reassignment the leftovers stay -1",
     "0 < kept_info['num_unassigned'] == int((kept == -1).sum())"),
    # The wall at UTM-like coordinates, segmented about a local origin: a
    # vertical plane across the wall's direction, through the wall's corner and
    # centre within 3 mm in the original frame, holding every point.
    ("the shifted wall gives its plane in the original frame",
     "wall_stats['num_planes'] == 1 and plane['size'] == len(utm_wall)"
     " and abs(normal[2]) < 1e-3 and abs(normal @ along) < 1e-3"
     " and abs(normal @ np.array([500_000.0, 5_000_000.0, 0.0]) + wall_d) < 0.003"
     " and abs(normal @ (np.array([500_000.0, 5_000_000.0, 5.0]) + 10 * along) + wall_d) < 0.003"
     " and np.abs(utm_wall @ normal + wall_d).max() < 0.012"
     " and np.linalg.norm(wall_centroid - utm_wall.mean(axis=0)) < 0.003"),
    ("the shift is made in float64 before the cast",
     "origin.dtype == np.float64 and local.dtype == np.float32 and local.min() >= 0"
     " and np.abs(local + origin - utm_wall).max() < 1e-5"),
]


@pytest.fixture(scope="module")
def readme_run():
    blocks = readme_blocks()
    assert blocks, "README.md has no python blocks"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD], cwd=ROOT, env=env, text=True,
                         input=json.dumps({"blocks": blocks, "checks": CHECKS}),
                         capture_output=True, timeout=120)
    assert res.returncode == 0, res.stderr[-3000:]
    last = res.stdout.splitlines()[-1]
    assert last.startswith("CHECKS "), res.stdout[-2000:]
    return res.stdout, json.loads(last[len("CHECKS "):])


@pytest.mark.parametrize("name", [name for name, _ in CHECKS])
def test_readme_snippets_give_sensible_results(readme_run, name):
    _, outcome = readme_run
    assert outcome[name] is True, outcome[name]


def test_readme_quiet_block_silences_the_console_lines(readme_run):
    # Two segment_planar_regions calls, the second inside quiet_stdout(); two
    # segment_planes calls (the room, the far wall), neither inside it.
    stdout, _ = readme_run
    assert stdout.count("[sorvane] Stage 6/6: done in ") == 1
    assert stdout.count("[kettrel] Done in ") == 2


# ---- the settings reference -----------------------------------------------------

def reference_tables():
    """{section heading: {key: row cells}} for every table of docs/settings.md."""
    tables, heading, header = {}, None, None
    for line in SETTINGS.read_text().splitlines():
        if line.startswith("## "):
            heading, header = line[3:].strip(), None
        elif heading and line.startswith("|") and not line.startswith("|---"):
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if header is None:
                header = cells
                continue
            key = re.fullmatch(r"`(\w+)`", cells[0])
            assert key, f"row without a `key` in {heading!r}: {line}"
            tables.setdefault(heading, {})[key.group(1)] = dict(zip(header, cells))
    return tables


# Settings readers in src/: dict_get<T>(dict, "key", ...) and the presence tests
# of PyDict_Contains(dict, py::str("key")).
READ_PATTERNS = [
    re.compile(r'\bdict_get\w*\s*<[^;]*?>\s*\(\s*[\w.:>-]+\s*,\s*"(\w+)"', re.S),
    re.compile(r'\bPyDict_Contains\s*\([^;]*?"(\w+)"', re.S),
]


def keys_read_by_code():
    keys = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".hpp", ".cpp", ".cc"):
            continue
        text = path.read_text()
        for pattern in READ_PATTERNS:
            for key in pattern.findall(text):
                keys.setdefault(key, path.relative_to(ROOT).as_posix())
    return keys


E = np.zeros((0, 3), np.float32)
NO_LABELS = np.zeros(0, np.int32)


CALLS = {
    "segment_planar_regions params": lambda d: sorvane.segment_planar_regions(E, params=d),
    "segment_planar_regions chunking": lambda d: sorvane.segment_planar_regions(E, chunking=d),
    "segment_planar_regions merge": lambda d: sorvane.segment_planar_regions(E, merge=d),
    "SeededGrower params": lambda d: sorvane.SeededGrower(E, params=d),
    "segment_planes params": lambda d: kettrel.segment_planes(E, params=d),
    "merge_planar_regions params": lambda d: bramid.merge_planar_regions(E, NO_LABELS, d),
}

# Which call reads the keys of which table.
DICT_TABLES = [
    ("sorvane `params`: region growing", "segment_planar_regions params"),
    ("sorvane `params`: region growing", "SeededGrower params"),
    ("sorvane `params`: leftover reassignment", "segment_planar_regions params"),
    ("sorvane `chunking`", "segment_planar_regions chunking"),
    ("sorvane `merge`", "segment_planar_regions merge"),
    ("kettrel `params`", "segment_planes params"),
    ("bramid `params`", "merge_planar_regions params"),
]

ARGUMENT_TABLES = [
    ("sorvane `estimate_parameters` arguments", sorvane.estimate_parameters),
    ("subsampling `spatial_subsample_mask` arguments", subsampling.spatial_subsample_mask),
]


def test_every_key_the_code_reads_is_in_the_reference():
    assert "(docs/settings.md)" in README.read_text()
    tables = reference_tables()
    assert {h for h, _ in DICT_TABLES + ARGUMENT_TABLES} <= tables.keys()
    documented = {k for h, _ in DICT_TABLES for k in tables[h]}
    read = keys_read_by_code()
    missing = {k: f for k, f in read.items() if k not in documented}
    assert not missing, f"keys read in src/ but not in docs/settings.md: {missing}"
    # The scan must see every documented key; if not, a reader escapes its patterns.
    unseen = documented - read.keys()
    assert not unseen, f"documented keys the scan of src/ does not find: {sorted(unseen)}"


@pytest.mark.parametrize("heading, call", DICT_TABLES)
def test_documented_keys_are_read_by_their_call(heading, call):
    # A value that converts to no type reaches the cast error only if the call reads the key.
    run = CALLS[call]
    for key in reference_tables()[heading]:
        with pytest.raises(RuntimeError, match="Unable to cast"):
            run({key: object()})
    run({"no_such_key": object()})   # unknown keys are ignored


def test_seeded_grower_ignores_the_reassignment_keys():
    keys = reference_tables()["sorvane `params`: leftover reassignment"]
    CALLS["SeededGrower params"]({key: object() for key in keys})


@pytest.mark.parametrize("heading, func", ARGUMENT_TABLES)
def test_documented_arguments_match_the_signature(heading, func):
    signature = func.__doc__.splitlines()[0]
    rows = reference_tables()[heading]
    names = re.findall(r"(\w+): ", signature.split("(", 1)[1])
    assert list(rows) == names
    for name, row in rows.items():
        default = re.search(rf"\b{name}: [^=]*?(?: = ([^,)]+))?(?:, \w+: |, \*, |\) ->)", signature)
        expected = None if row["default"] == "required" else row["default"]
        assert default.group(1) == expected, (name, signature)


# ---- the signature blocks ---------------------------------------------------------

MODULES = {"sorvane": sorvane, "kettrel": kettrel, "bramid": bramid, "subsampling": subsampling}


def split_top_level(text):
    """Splits at the commas outside brackets."""
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


def parameters(arg_text, annotated):
    """[(name, default or None, keyword-only)] of an argument list, `self` left out."""
    out, keyword_only = [], False
    for part in split_top_level(arg_text):
        if part == "*":
            keyword_only = True
            continue
        head, _, default = part.partition("=")
        name = head.split(":")[0].strip() if annotated else head.strip()
        if name != "self":
            out.append((name, default.strip().replace("'", '"') or None, keyword_only))
    return out


def bound_signature(func):
    first = func.__doc__.splitlines()[0]
    name = func.__name__
    assert first.startswith(name + "("), first
    return parameters(first[len(name) + 1:first.rindex(") ->")], annotated=True)


def readme_signatures():
    """[(documented name, object, README's argument list)] from the ```text blocks.

    `module.name(...)` names a function or class of a module; `.name(...)` a
    method of the class named last."""
    text = " ".join(re.findall(r"^```text\n(.*?)^```", README.read_text(), re.S | re.M))
    found, owner, owner_name = [], None, None
    for qualified, args in re.findall(r"([\w.]+)\(([^()]*)\)", text):
        if qualified.startswith("."):
            found.append((owner_name + qualified, getattr(owner, qualified[1:]), args))
            continue
        module, _, name = qualified.partition(".")
        if module in MODULES and name:
            owner, owner_name = getattr(MODULES[module], name), qualified
            found.append((qualified, owner, args))
    return found


SIGNATURES = readme_signatures()


def test_readme_shows_every_public_call_and_method():
    shown = {name for name, _, _ in SIGNATURES}
    public = []
    for module_name, module in MODULES.items():
        for name in dir(module):
            if not name.startswith("_"):
                public.append(f"{module_name}.{name}")
                obj = getattr(module, name)
                if isinstance(obj, type):
                    public += [f"{module_name}.{name}.{m}" for m in dir(obj) if not m.startswith("_")]
    assert sorted(shown) == sorted(public)


@pytest.mark.parametrize("shown, obj, args", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_readme_signature_matches_the_binding(shown, obj, args):
    # Names, defaults and which arguments follow the `*` (keyword-only).
    func = obj.__init__ if isinstance(obj, type) else obj
    assert parameters(args, annotated=False) == bound_signature(func), shown


# ---- statements of the guide ------------------------------------------------------

FLAT = np.c_[np.random.default_rng(3).uniform(0, 2, (3000, 2)),
             np.random.default_rng(4).normal(0, 0.002, 3000)].astype(np.float32)

# Calls given a settings dict by position, where it lands as `normals`.
DICT_AS_NORMALS = [
    ("SeededGrower", lambda d, **kw: sorvane.SeededGrower(FLAT, d, **kw)),
    ("segment_planar_regions", lambda d, **kw: sorvane.segment_planar_regions(FLAT, d, **kw)),
    ("segment_planes", lambda d, **kw: kettrel.segment_planes(FLAT, d, **kw)),
]


@pytest.mark.parametrize("name, call", DICT_AS_NORMALS, ids=[n for n, _ in DICT_AS_NORMALS])
def test_a_positional_settings_dict_is_never_read_under_compute(name, call):
    # A value that converts to no type raises only where a key is read.
    call({"epsilon": object(), "tau": object(), "min_points": object()})


@pytest.mark.parametrize("name, call", DICT_AS_NORMALS, ids=[n for n, _ in DICT_AS_NORMALS])
def test_a_positional_settings_dict_is_converted_as_normals_under_use_provided(name, call):
    with pytest.raises(TypeError, match="not 'dict'"):
        call({"epsilon": 0.05}, normal_mode="use_provided")


def test_the_settings_dict_is_bramids_third_positional_argument():
    labels = (FLAT[:, 0] * 2).astype(np.int32)   # four strips of one plane
    _, stats = bramid.merge_planar_regions(FLAT, labels, {"min_region_size": 10**6})
    assert stats["num_input_regions"] == stats["num_output_regions"] == 4


# The calls with a progress object, and what a run to its end leaves in it.
PROGRESS_CALLS = [
    ("sorvane", sorvane.Progress,
     lambda p: sorvane.segment_planar_regions(FLAT, params={"epsilon": 0.01}, progress=p)[1]),
    ("kettrel", kettrel.Progress,
     lambda p: kettrel.segment_planes(FLAT, params={"epsilon": 0.01}, progress=p)[1]),
    ("bramid", bramid.Progress,
     lambda p: bramid.merge_planar_regions(FLAT, (FLAT[:, 0] * 4).astype(np.int32), {}, p)[1]),
]


@pytest.mark.parametrize("name, cls, call", PROGRESS_CALLS, ids=[n for n, _, _ in PROGRESS_CALLS])
def test_a_cancel_before_the_call_is_discarded(name, cls, call):
    progress = cls()
    progress.reset(7)
    progress.request_cancel()
    assert progress.cancelled() and progress.total() == 7
    stats = call(progress)
    assert stats["cancelled"] is False and not progress.cancelled()
    assert progress.done() == progress.total() != 7   # ran to its end, with its own total


def progress_table():
    """{module: methods named in its row of the guide's progress table}, the
    ones it says the class lacks ("no `stage()`") left out."""
    rows = re.findall(r"^\| `(\w+)\.Progress` \| (.*) \|$", README.read_text(), re.M)
    return {module: set(re.findall(r"(?<!no )`(\w+)\(\)`", text)) for module, text in rows}


@pytest.mark.parametrize("name, cls, _", PROGRESS_CALLS, ids=[n for n, _, _ in PROGRESS_CALLS])
def test_the_progress_table_names_each_class_its_own_methods(name, cls, _):
    common = {"reset", "request_cancel", "cancelled", "done", "total"}
    own = {m for m in vars(cls) if not m.startswith("_")} - common
    assert progress_table()[name] == own


def two_squares():
    """Two 1 m squares of 3,000 points each, 1 m apart along x."""
    rng = np.random.default_rng(0)
    squares = [np.c_[rng.uniform(x0, x0 + 1, 3000), rng.uniform(0, 1, 3000),
                     rng.normal(0, 0.002, 3000)] for x0 in (0, 2)]
    return np.concatenate(squares).astype(np.float32)


# (epsilon, chunk_x, chunks): of the 30 cells of 0.1 m, 21 hold points; the
# halo epsilon x 3 (a length: 0.09 or 0.15) adds the empty cells it reaches in
# the gap, one or three. A reach of 3 x sqrt(epsilon) would add all nine.
HALO_ONLY_CHUNKS = [(0.03, 30, 22), (0.05, 30, 24), (0.05, 6, 6), (0.05, 3, 3)]


@pytest.mark.parametrize("epsilon, chunk_x, chunks", HALO_ONLY_CHUNKS)
def test_cells_holding_only_halo_points_become_chunks(epsilon, chunk_x, chunks):
    _, info = sorvane.segment_planar_regions(
        two_squares(), params={"epsilon": epsilon},
        chunking={"mode": "explicit", "chunk_x": chunk_x})
    assert info["num_chunks"] == chunks


# Labels of four points far apart (no two touch, so no regions merge), and
# the int32 labels they stand for, or the error they raise. The output numbers
# the regions afresh, so it is compared by which points share a label and
# which are unlabelled.
SPREAD = np.array([[0, 0, 0], [10, 0, 0], [20, 0, 0], [30, 0, 0]], np.float32)
LABEL_CASES = [
    ("int64 beyond int32", np.array([0, 2**40, 1, 2]), ValueError),
    ("int64 below int32", np.array([0, -2**31 - 1, 1, 2]), ValueError),
    ("uint32 beyond int32", np.array([0, 2**31, 1, 2], np.uint32), ValueError),
    ("list beyond int32", [0, 2**40, 1, 2], TypeError),
    ("float NaN", np.array([0.0, np.nan, 1.0, 2.0]), ValueError),
    ("float +inf", np.array([0.0, np.inf, 1.0, 2.0]), ValueError),
    ("float -inf", np.array([0.0, -np.inf, 1.0, 2.0]), ValueError),
    ("float beyond int32", np.array([0.0, 2.0**31, 1.0, 2.0]), ValueError),
    ("float below int32", np.array([0.0, -2.0**31 - 1, 1.0, 2.0]), ValueError),
    ("float list with NaN", [0.0, float("nan"), 1.0, 2.0], ValueError),
    ("int32 extremes", np.array([0, 2**31 - 1, -2**31, 2]), [0, 2**31 - 1, -1, 2]),
    ("fractions truncated", np.array([0.7, -0.7, 1.9, -1.5]), [0, 0, 1, -1]),
    ("float32 fractions", np.array([2.5, 2.99, -0.3, 0.2], np.float32), [2, 2, 0, 0]),
    ("truncates into int32", np.array([0.0, -2.0**31 - 0.9, 1.0, 2.0]), [0, -1, 1, 2]),
]


@pytest.mark.parametrize("labels, expected", [c[1:] for c in LABEL_CASES],
                         ids=[c[0] for c in LABEL_CASES])
def test_bramid_labels_as_the_guide_says(labels, expected):
    if isinstance(expected, type):
        match = "labels must fit in int32" if expected is ValueError else None
        with pytest.raises(expected, match=match):
            bramid.merge_planar_regions(SPREAD, labels, {"min_region_size": 1})
        return
    merged, _ = bramid.merge_planar_regions(SPREAD, labels, {"min_region_size": 1})
    assert grouping(merged.tolist()) == grouping(expected)


def grouping(labels):
    """For each point, the first point with its label, or -1 when unlabelled."""
    return [labels.index(v) if v >= 0 else -1 for v in labels]
