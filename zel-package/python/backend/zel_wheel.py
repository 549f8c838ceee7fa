"""The build backend of the Python module: a wheel built by this project's CMake.

pip and ``python3 -m build`` call the hooks below (PEP 517). The wheel is made
with the standard library alone, so that nothing has to be fetched to build it:
``requires`` in pyproject.toml is empty, and pip's isolated build environment
stays empty. The module is compiled for the interpreter that runs the hooks
(``sys.executable``: the one running pip), with Debian's pybind11 and that
interpreter's own headers (``sysconfig``), so a build for another Python 3.11
than Debian's (a virtual environment of it included) gets its own extension.

The wheel holds the package ``zel_package`` and, as a script, the ``zelpkg``
that ``python3 -m zel_package`` runs: pip installs it in the environment's
``bin``, beside which the module looks for it.

Config settings (``pip install -C KEY=VALUE``, ``python3 -m build -C KEY=VALUE``):
``build-dir``  a directory to build in and keep, so that a second build only
               rebuilds what changed (default: a temporary directory)
``jobs``       parallel compile jobs (default: every core the process may use)
The environment variable ``ZEL_ZSTD_SOURCE_DIR`` names an unpacked libzstd
source tree for the legacy decoders; without it the project's own one in
``build/zstd-source`` is used, fetched by CMake if a build has not done so yet.
"""

from __future__ import annotations

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile
from pathlib import Path
from typing import Mapping, Optional

PROJECT_ROOT = Path(__file__).resolve().parents[3]
PYTHON_DIR = Path(__file__).resolve().parents[1]
NAME = "zel_package"

_Settings = Optional[Mapping[str, object]]


def _version() -> str:
    text = (PROJECT_ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"^project\(zel_package VERSION ([0-9.]+)", text, re.MULTILINE)
    if not found:
        raise RuntimeError(f"no project version in {PROJECT_ROOT / 'CMakeLists.txt'}")
    return found.group(1)


def _tag() -> str:
    """The wheel's tag: this interpreter, its ABI and platform (cp311-cp311-linux_x86_64)."""
    if sys.implementation.name != "cpython":
        raise RuntimeError("zel_package builds for CPython only")
    python = f"cp{sys.version_info[0]}{sys.version_info[1]}"
    soabi = sysconfig.get_config_var("SOABI") or ""
    abi = "cp" + soabi.split("-")[1] if soabi.startswith("cpython-") else python
    platform = re.sub(r"[^A-Za-z0-9]", "_", sysconfig.get_platform())
    return f"{python}-{abi}-{platform}"


def _metadata(version: str) -> str:
    readme = (
        "Read, inspect, build and write application packages for a tiled device:\n"
        "the Python module of the zel_package C++ library, with the zelpkg tool.\n"
    )
    return (
        "Metadata-Version: 2.1\n"
        f"Name: {NAME}\n"
        f"Version: {version}\n"
        "Summary: Read, verify and map application packages for a tiled device\n"
        f"Requires-Python: =={sys.version_info[0]}.{sys.version_info[1]}.*\n"
        "Description-Content-Type: text/plain\n"
        "\n" + readme
    )


def _dist_info(version: str) -> str:
    return f"{NAME}-{version}.dist-info"


def _setting(settings: _Settings, key: str) -> Optional[str]:
    value = (settings or {}).get(key)
    if isinstance(value, list):
        value = value[-1] if value else None
    return None if value is None else str(value)


def _run(command: list[str]) -> None:
    print("zel_wheel: " + " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build(build_dir: Path, settings: _Settings) -> Path:
    """Configures and builds the module and zelpkg; returns the package directory in the build tree."""
    configure = [
        "cmake", "-S", str(PROJECT_ROOT), "-B", str(build_dir),
        "-DCMAKE_BUILD_TYPE=Release",
        "-DZEL_BUILD_TESTS=OFF",
        f"-DZEL_PYTHON={sys.executable}",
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
    _run(configure)
    jobs = _setting(settings, "jobs") or str(len(os.sched_getaffinity(0)))
    _run(["cmake", "--build", str(build_dir), "-j", jobs, "--target", "zel_package_python", "zelpkg"])
    return build_dir / "zel-package" / "python" / "site" / NAME


def _record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def _write_wheel(path: Path, files: list[tuple[str, bytes, bool]], dist_info: str) -> None:
    """Writes the wheel: each (name, bytes, executable), then RECORD."""
    record = []
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as wheel:
        for name, data, executable in files:
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.compress_type = zipfile.ZIP_DEFLATED
            entry.external_attr = (0o100755 if executable else 0o100644) << 16
            wheel.writestr(entry, data)
            record.append(_record_line(name, data))
        record.append(f"{dist_info}/RECORD,,")
        entry = zipfile.ZipInfo(f"{dist_info}/RECORD", date_time=(1980, 1, 1, 0, 0, 0))
        entry.external_attr = 0o100644 << 16
        wheel.writestr(entry, "".join(line + "\n" for line in record))


# PEP 517 hooks.

def get_requires_for_build_wheel(config_settings: _Settings = None) -> list[str]:
    return []


def prepare_metadata_for_build_wheel(metadata_directory: str, config_settings: _Settings = None) -> str:
    dist_info = _dist_info(_version())
    target = Path(metadata_directory) / dist_info
    target.mkdir(parents=True, exist_ok=True)
    (target / "METADATA").write_text(_metadata(_version()), encoding="utf-8")
    return dist_info


def build_wheel(wheel_directory: str, config_settings: _Settings = None,
                metadata_directory: Optional[str] = None) -> str:
    version = _version()
    tag = _tag()
    dist_info = _dist_info(version)
    named = _setting(config_settings, "build-dir")
    build_dir = Path(named).resolve() if named else Path(tempfile.mkdtemp(prefix="zel_wheel-"))
    try:
        package = _build(build_dir, config_settings)
        files: list[tuple[str, bytes, bool]] = []
        for source in sorted(package.iterdir()):
            if source.is_file() and not source.name.endswith(".pyc"):
                files.append((f"{NAME}/{source.name}", source.read_bytes(), False))
        zelpkg = build_dir / "zel-package" / "tools" / "zelpkg" / "zelpkg"
        files.append((f"{NAME}-{version}.data/scripts/zelpkg", zelpkg.read_bytes(), True))
        wheel_info = (
            "Wheel-Version: 1.0\n"
            "Generator: zel_wheel\n"
            "Root-Is-Purelib: false\n"
            f"Tag: {tag}\n"
        )
        files.append((f"{dist_info}/METADATA", _metadata(version).encode("utf-8"), False))
        files.append((f"{dist_info}/WHEEL", wheel_info.encode("utf-8"), False))
        name = f"{NAME}-{version}-{tag}.whl"
        _write_wheel(Path(wheel_directory) / name, files, dist_info)
        return name
    finally:
        if not named:
            shutil.rmtree(build_dir, ignore_errors=True)
