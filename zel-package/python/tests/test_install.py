"""cmake --install puts the package in the prefix's package directory, where
Debian's interpreter imports it, and python3 -m zel_package runs the zelpkg
installed beside it."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import run


def test_the_installed_module_reads_a_package_and_runs_the_installed_zelpkg(tmp_path, sample_package):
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

    # Neither ZELPKG nor PATH names a zelpkg: the module finds PREFIX/bin/zelpkg.
    bare = {key: value for key, value in env.items() if key != "ZELPKG"}
    bare["PATH"] = os.pathsep.join(directory for directory in os.environ.get("PATH", "").split(os.pathsep)
                                   if not os.access(os.path.join(directory, "zelpkg"), os.X_OK))
    expected = run([str(prefix / "bin" / "zelpkg"), "info", str(sample_package)])
    got = run([sys.executable, "-m", "zel_package", "info", str(sample_package)], env=bare)
    assert (got.returncode, got.stdout, got.stderr) == (0, expected.stdout, expected.stderr)
