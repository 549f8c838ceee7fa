"""No use of the module from Python crashes the interpreter: every class of
the module (found in the module itself, so that a new class is covered as it
comes) against every protocol, method and module function, on an object made
by __new__ alone and with objects of other classes in its place.

The uses of one class run in a child interpreter (misuse_child.py), which
reports each case as it ends; a crash fails the case it stopped in, and the
cases after it run in a new child.
"""

from __future__ import annotations

import functools
import os
import pathlib
import subprocess
import sys

import pytest

import misuse_child

HERE = pathlib.Path(__file__).parent


@functools.cache
def outcomes(class_name: str) -> dict[str, str]:
    """The outcome of every case of `class_name`: "ok", "raised <class>", "bad <reason>" or "crashed <how>"."""
    cases = misuse_child.cases_of(misuse_child.module_classes()[class_name])
    found: dict[str, str] = {}
    while len(found) < len(cases):
        remaining = [case for case in cases if case not in found]
        environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
        done = subprocess.run([sys.executable, str(HERE / "misuse_child.py"), class_name, *remaining],
                              capture_output=True, text=True, env=environment, timeout=300)
        for line in done.stdout.splitlines():
            case, _, outcome = line.partition(" ")
            found[case] = outcome
        if len(found) < len(cases):
            stopped = next(case for case in cases if case not in found)
            found[stopped] = f"crashed with status {done.returncode}: {done.stderr[-2000:]}"
    return found


TABLE = [(name, case) for name, cls in sorted(misuse_child.module_classes().items())
         for case in misuse_child.cases_of(cls)]


@pytest.mark.parametrize(("class_name", "case"), TABLE, ids=[f"{name}-{case}" for name, case in TABLE])
def test_no_use_crashes_or_reports_a_fault_of_c_code(class_name: str, case: str):
    outcome = outcomes(class_name)[case]
    assert outcome == "ok" or outcome.startswith("raised "), outcome
    if case in ("new", "object_new", "init_foreign"):
        assert outcome in ("ok", "raised TypeError"), outcome


def test_the_table_covers_every_class():
    names = set(misuse_child.module_classes())
    assert {"Application", "Segment", "SegmentList", "SegmentListIterator", "U32List", "_PayloadView"} <= names
    reached = misuse_child.real_objects(misuse_child.sample_in_python())
    assert {cls.__name__ for cls in reached} == names  # each class is also met as a real object
