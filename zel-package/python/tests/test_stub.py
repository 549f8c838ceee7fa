"""The stub file follows the module: the build writes it with tools/make_stub.py."""

from __future__ import annotations

import importlib.util
import pathlib

import zel_package as zp

PYTHON_DIR = pathlib.Path(__file__).parents[1]


def test_the_stub_is_that_of_the_module():
    spec = importlib.util.spec_from_file_location("make_stub", PYTHON_DIR / "tools" / "make_stub.py")
    make_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_stub)
    built = pathlib.Path(zp.__file__).with_name("_core.pyi")
    assert built.read_text() == make_stub.stub()


def test_the_package_exports_every_record_and_error():
    import zel_package._core as core
    public = {name for name in vars(core) if not name.startswith("_") and not name.endswith(("List", "Iterator"))}
    assert public - {"escaped", "quoted"} == set(zp.__all__)
