"""cmake --install puts the package in the prefix's package directory, where
Debian's interpreter imports it."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import run


def test_the_installed_module_reads_a_package(tmp_path, sample_package):
    build_dir = os.environ.get("ZEL_BUILD_DIR")
    install_dir = os.environ.get("ZEL_PYTHON_INSTALL_DIR")
    if not build_dir or not install_dir:
        pytest.skip("ZEL_BUILD_DIR is not set: run the suite through ctest")
    prefix = tmp_path / "prefix"
    cmake_env = {key: value for key, value in os.environ.items() if key != "LD_PRELOAD"}
    installed = subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], env=cmake_env,
                               capture_output=True, text=True)
    assert installed.returncode == 0, installed.stderr
    package = prefix / install_dir / "zel_package"
    assert {"__init__.py", "__main__.py", "_core.pyi", "py.typed"} <= {path.name for path in package.iterdir()}
    env = dict(os.environ, PYTHONPATH=str(prefix / install_dir))
    done = run([sys.executable, "-c", "import sys, zel_package; print(zel_package.__file__); "
                "print(len(zel_package.read(sys.argv[1]).tiles))", str(sample_package)], env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"{package / '__init__.py'}\n3\n"
