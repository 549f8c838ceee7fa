"""Fixtures of the Python tests: the sample model and package, and the C++ tools.

ctest runs this suite with PYTHONPATH on the module in the build tree and the
paths of the tools in ZELPKG, SEGMENT_MAP and ZEL_SAMPLE_DIR.
"""

from __future__ import annotations

import os
import pathlib
import subprocess
from typing import Sequence

import pytest

import zel_package as zp

SAMPLE_DIR = pathlib.Path(os.environ.get("ZEL_SAMPLE_DIR", pathlib.Path(__file__).parents[2] / "examples/sample"))


def tool(name: str) -> str:
    path = os.environ.get(name)
    if not path:
        pytest.skip(f"{name} is not set: run the suite through ctest")
    return path


def run(command: Sequence[str], **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(list(command), capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="session")
def sample_package(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The sample package, packed by the C++ zelpkg from the sample model."""
    out = tmp_path_factory.mktemp("sample") / "sample.zel"
    done = run([tool("ZELPKG"), "pack", str(SAMPLE_DIR / "model.json"), "-o", str(out), "--codec", "auto"])
    assert done.returncode == 0, done.stderr
    return out


@pytest.fixture
def sample(sample_package: pathlib.Path) -> zp.Application:
    return zp.read(sample_package)


def sample_in_python() -> zp.Application:
    """The sample model of examples/sample, built record by record."""
    boot = (SAMPLE_DIR / "boot.bin").read_bytes()
    weights = (SAMPLE_DIR / "weights.bin").read_bytes()

    def tile(physical: int, segments: list[zp.Segment]) -> zp.TileImage:
        return zp.TileImage(physical_tile=physical, entry_point=0x4C000, command_address=0x4C400,
                            diagnostic_address=0x4C500, segments=segments)

    code = zp.Segment(address=0x4C000, memory_size=512, blob=0, blob_offset=0, file_size=384, flags=5)

    def data(offset: int) -> zp.Segment:
        return zp.Segment(address=0x60000, memory_size=4096, blob=1, blob_offset=offset, file_size=128, flags=6)

    return zp.Application(
        compiler_version="0.1.0",
        blobs=[zp.make_blob(boot), zp.make_blob(weights)],
        tiles=[tile(0, [code]), tile(1, [code, data(0)]), tile(2, [code, data(128)])],
        outputs=[zp.Binding(name="scores", dtype="f32", shape=[2, 4], slices=[
            zp.RegionSlice(tile=1, tile_address=0x70000, file_offset=0, size=16),
            zp.RegionSlice(tile=2, tile_address=0x70000, file_offset=16, size=16),
        ])],
        host_exchange=zp.HostExchange(
            startup_mark=1, command_page=0, command_offset=0,
            pages=[zp.HostPage(index=0, size=4096), zp.HostPage(index=1, size=65536)],
            attach_order=[0, 1],
            calls=[zp.HostCall(name="log", command=1, phases=1,
                               inputs=[zp.HostSlice(page=1, page_offset=0, file_offset=0, size=256)])],
        ),
        entry_points=[zp.EntryPoint(name="main", command=1, external_syncs=0)],
        device_config_writes=[zp.DeviceConfigWrite(offset=0x10, value=1)],
    )
