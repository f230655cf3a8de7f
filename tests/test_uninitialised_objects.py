"""Objects made by `__new__` without `__init__`: the progress classes and
SeededGrower hold no native record then, so every method and every call given
one as `progress` refuses it with TypeError. Each case runs in a child
process, where a crash or a hang fails that case alone."""

import os
import subprocess
import sys

import pytest

import bramid
import kettrel
import sorvane

CLASSES = {"sorvane.Progress": sorvane.Progress, "kettrel.Progress": kettrel.Progress,
           "bramid.Progress": bramid.Progress, "sorvane.SeededGrower": sorvane.SeededGrower}

# Every public method of each class, called on `obj`.
METHODS = {
    "sorvane.Progress": ["reset(5)", "request_cancel()", "cancelled()", "done()", "total()",
                         "chunk_statuses()"],
    "kettrel.Progress": ["reset(5)", "request_cancel()", "cancelled()", "done()", "total()",
                         "stage()", "planes_found()", "active_points_remaining()",
                         "current_best_support()"],
    "bramid.Progress": ["reset(5)", "request_cancel()", "cancelled()", "done()", "total()",
                        "stage()"],
    "sorvane.SeededGrower": ["grow(0)"],
}

# Every call that takes a progress object, given `obj`.
PROGRESS_CALLS = {
    "sorvane.Progress": ["sorvane.segment_planar_regions(pts, progress=obj)"],
    "kettrel.Progress": ["kettrel.segment_planes(pts, progress=obj)"],
    "bramid.Progress": ["bramid.merge_planar_regions(pts, labels, {}, obj)",
                        "bramid.merge_planar_regions(pts, labels, progress=obj)"],
}

# The class name each message gives: the bound class, or a Python subclass.
NAMES = {"sorvane.Progress": "sorvane._SorvaneProgress",
         "kettrel.Progress": "kettrel._KettrelProgress",
         "bramid.Progress": "bramid._BramidProgress",
         "sorvane.SeededGrower": "sorvane.SeededGrower",
         "subclass": "__main__.Sub"}

CHILD = """
import sys
import numpy as np
import bramid, kettrel, sorvane

rng = np.random.default_rng(0)
pts = np.c_[rng.uniform(0, 2, (3000, 2)), rng.normal(0, 0.002, 3000)].astype(np.float32)
labels = (pts[:, 0] > 1).astype(np.int32)
try:
    exec(sys.argv[1])
    print("returned", repr(result))
except Exception as exc:
    print(f"{type(exc).__name__}: {str(exc).splitlines()[0]}")
"""


def run_child(code):
    """Runs `code`, which sets `result`, in a fresh interpreter with `pts` and
    `labels` defined; returns "returned <repr>" or "<exception type>: <first
    line of its message>"."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    res = subprocess.run([sys.executable, "-c", CHILD, code],
                         capture_output=True, text=True, timeout=300, env=env)
    assert res.returncode == 0, res.stderr[-3000:]
    return res.stdout.splitlines()[-1]


def new_object(cls):
    return f"obj = {cls}.__new__({cls})"


def new_subclass_object(cls):
    return f"class Sub({cls}): pass\nobj = Sub.__new__(Sub)"


CASES = [(cls, new_object(cls), f"obj.{m}") for cls, ms in METHODS.items() for m in ms]
CASES += [(cls, new_object(cls), call) for cls, calls in PROGRESS_CALLS.items() for call in calls]
CASES += [("subclass", new_subclass_object(cls), statement) for cls, statement in [
    ("kettrel.Progress", "obj.done()"),
    ("sorvane.SeededGrower", "obj.grow(0)"),
    ("sorvane.Progress", PROGRESS_CALLS["sorvane.Progress"][0]),
    ("bramid.Progress", PROGRESS_CALLS["bramid.Progress"][0]),
]]


def test_the_table_holds_every_method():
    for name, cls in CLASSES.items():
        public = {m for m in dir(cls) if not m.startswith("_")}
        assert {m.split("(")[0] for m in METHODS[name]} == public, name


@pytest.mark.parametrize("name, made, statement", CASES,
                         ids=[f"{name}: {statement}" for name, _, statement in CASES])
def test_an_object_never_initialised_is_refused(name, made, statement):
    assert run_child(f"{made}\nresult = {statement}") == (
        f"TypeError: {NAMES[name]} object is not initialised: its __init__ was never called")


# After a refused call, __init__ makes the object usable: a call given it as
# progress leaves it done, and the grower grows as a new one does.
INITIALISED_LATE = {
    "sorvane.Progress": ("obj.__init__(); sorvane.segment_planar_regions(pts, progress=obj)",
                         "obj.done() == obj.total() > 0, obj.cancelled()", (True, False)),
    "kettrel.Progress": ("obj.__init__(); kettrel.segment_planes(pts, progress=obj)",
                         "obj.done(), obj.total(), obj.stage()", (3000, 3000, "Done")),
    "bramid.Progress": ("obj.__init__(); bramid.merge_planar_regions(pts, labels, {}, obj)",
                        "obj.done(), obj.total(), obj.stage()", (4, 4, "Done")),
    "sorvane.SeededGrower": ("obj.__init__(pts)",
                             "list(obj.grow(7)[0]) == list(sorvane.SeededGrower(pts).grow(7)[0])",
                             True),
}


@pytest.mark.parametrize("name", sorted(INITIALISED_LATE))
def test_init_after_new_gives_a_usable_object(name):
    init, reading, expected = INITIALISED_LATE[name]
    code = "\n".join([new_object(name),
                      "try:",
                      f"    obj.{METHODS[name][-1]}",
                      "except TypeError:",
                      "    pass",
                      init,
                      f"result = ({reading})"])
    assert run_child(code) == f"returned {expected!r}"


# A method given a `self` of another class is refused as before.
WRONG_SELF = ["sorvane.Progress.done(kettrel.Progress())", "kettrel.Progress.stage(object())",
              "bramid.Progress.reset(None, 1)", "sorvane.SeededGrower.grow(sorvane.Progress(), 0)"]


@pytest.mark.parametrize("statement", WRONG_SELF)
def test_a_self_of_another_class_is_refused(statement):
    method = statement.split("(")[0].rsplit(".", 1)[1]
    outcome = run_child(f"result = {statement}")
    assert outcome.startswith(f"TypeError: {method}(): incompatible function arguments"), outcome
