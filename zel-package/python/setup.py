"""Builds the module zel_package with the project's CMake, for setuptools.

pip and ``python3 -m build`` reach this through ``setuptools.build_meta``
(pyproject.toml). The extension ``zel_package._core`` is compiled by CMake for
the interpreter that runs the build (``sys.executable``), against that
interpreter's own headers with Debian's pybind11, so that a build for another
Python 3.11 than Debian's, or a virtual environment of it, gets an extension
of its own. CMake's install of the component ``python`` puts the extension and
the package's files (``_version.py`` made from the project's version among
them) into setuptools' build directory, from which the wheel is made; the
``zelpkg`` built beside it goes into the wheel as a script, which pip installs
in the environment's ``bin``, where ``python3 -m zel_package`` looks for it.

The CMake build tree is ``build/temp.*/cmake`` under this directory and is
kept, so that the next build rebuilds only what changed; ``[build] build_base``
in a configuration file named by ``DIST_EXTRA_CONFIG`` puts it elsewhere. The
environment variable ``ZEL_ZSTD_SOURCE_DIR`` names an unpacked libzstd source
tree for the legacy decoders; without it the project's own
``build/zstd-source`` is used, fetched by CMake if no build has done so yet.
``CMAKE_BUILD_PARALLEL_LEVEL`` limits the compile jobs (default: every core the
process may use).
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

# setuptools has no build_scripts of its own: this is the one it runs, from its
# copy of distutils (imported after setuptools, so that it is that copy).
from distutils.command.build_scripts import build_scripts  # noqa: E402

PROJECT_ROOT = Path(__file__).resolve().parents[2]


def project_version() -> str:
    text = (PROJECT_ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(zel_package VERSION ([0-9.]+)", text, re.MULTILINE)
    if not found:
        raise RuntimeError(f"no project version in {PROJECT_ROOT / 'CMakeLists.txt'}")
    return found.group(1)


def run(command: list[str]) -> None:
    print("zel_package: " + " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


class CMakeBuild(build_ext):
    """Builds the extension and zelpkg with CMake and installs the package into build_lib."""

    def cmake_dir(self) -> Path:
        return Path(self.build_temp).resolve() / "cmake"

    def run(self) -> None:
        if sys.implementation.name != "cpython":
            raise RuntimeError("zel_package builds for CPython only")
        build_dir = self.cmake_dir()
        configure = [
            "cmake", "-S", str(PROJECT_ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DZEL_BUILD_TESTS=OFF",
            "-DZEL_BUILD_PYTHON=ON",
            f"-DZEL_PYTHON={sys.executable}",
            # The package goes straight into build_lib (the install prefix below).
            "-DZEL_PYTHON_INSTALL_DIR=.",
            # A kept build tree may have been configured for another interpreter:
            # CMake's FindPython keeps the headers it found, so forget them and
            # find this interpreter's (only the extension is rebuilt).
            "-U_Python3_*", "-UPython3_*", "-UPYTHON_MODULE_EXTENSION", "-UPYTHON_IS_DEBUG",
        ]
        if "CXX" not in os.environ:
            configure += ["-DCMAKE_C_COMPILER=gcc", "-DCMAKE_CXX_COMPILER=g++"]
        zstd_source = os.environ.get("ZEL_ZSTD_SOURCE_DIR")
        if zstd_source:
            configure.append(f"-DZEL_ZSTD_SOURCE_DIR={zstd_source}")
        run(configure)
        build = ["cmake", "--build", str(build_dir), "--target", "zel_package_python", "zelpkg"]
        if self.parallel:
            build += ["-j", str(self.parallel)]
        elif "CMAKE_BUILD_PARALLEL_LEVEL" not in os.environ:
            build += ["-j", str(len(os.sched_getaffinity(0)))]
        run(build)
        build_lib = Path(self.build_lib).resolve()
        run(["cmake", "--install", str(build_dir), "--component", "python", "--prefix", str(build_lib)])
        # The file name carries the ABI of the interpreter CMake built for: it
        # must be the one this interpreter imports.
        for extension in self.extensions:
            built = Path(self.get_ext_fullpath(extension.name))
            if not built.is_file():
                raise RuntimeError(f"CMake installed no {built.name} in {built.parent}")


class CMakeScripts(build_scripts):
    """Puts CMake's zelpkg where setuptools installs scripts from, as it is."""

    def get_source_files(self) -> list[str]:
        return []

    def run(self) -> None:
        zelpkg = self.get_finalized_command("build_ext").cmake_dir() / "zel-package" / "tools" / "zelpkg" / "zelpkg"
        os.makedirs(self.build_dir, exist_ok=True)
        shutil.copy2(zelpkg, os.path.join(self.build_dir, "zelpkg"))


setup(
    version=project_version(),
    # Everything in the package comes from CMake's install, none from here.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("zel_package._core", sources=[])],
    scripts=["zelpkg"],
    cmdclass={"build_ext": CMakeBuild, "build_scripts": CMakeScripts},
    zip_safe=False,
)
