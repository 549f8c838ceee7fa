"""The module under an address-space limit: a read and `to_json` either
succeed as without one, or raise the package's Io error or MemoryError; the
interpreter never dies and no C++ exception's name reaches Python.

The limits that matter lie just below the one a call first fits in, found by
bisection in a child interpreter, and stepped down from there."""

from __future__ import annotations

import os
import pathlib
import random
import resource
import subprocess
import sys

import pytest

import zel_package as zp

MIB = 1 << 20

pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""),
    reason="AddressSanitizer reserves terabytes of address space up front")

CHILD = """
import hashlib, sys
import zel_package as zp
try:
    app = zp.read(sys.argv[1])
    text = app.to_json() if sys.argv[2] == "to_json" else repr(len(app.tiles))
except (MemoryError, zp.PackageIoError) as error:
    print(type(error).__name__, error)
    sys.exit(1)
print(hashlib.sha256(text.encode()).hexdigest())
"""


def records_package(path: pathlib.Path) -> None:
    """Small records, most of them in the host exchange (one record)."""
    blobs = [zp.make_blob(bytes([i]) * 4096) for i in range(4)]
    tiles = [zp.TileImage(physical_tile=t, entry_point=0x4C000, command_address=0x4C040, diagnostic_address=0x4C080,
                          segments=[zp.Segment(address=0x4C000 + s * 0x8000, memory_size=0x8000, blob=s % 4,
                                               blob_offset=0, file_size=4096, flags=s) for s in range(8)])
             for t in range(500)]
    calls = [zp.HostCall(name=f"call_{c}", command=c, phases=1,
                         inputs=[zp.HostSlice(page=c % 64, page_offset=s * 0x400, file_offset=s * 0x400, size=0x400)
                                 for s in range(12)],
                         outputs=[zp.HostSlice(page=c % 64, page_offset=s * 0x400, file_offset=s * 0x400, size=0x400)
                                  for s in range(12)])
             for c in range(3000)]
    host = zp.HostExchange(startup_mark=1, command_page=0, command_offset=0,
                           pages=[zp.HostPage(index=p, size=1 << 20) for p in range(64)],
                           attach_order=list(range(64)), calls=calls)
    zp.write(zp.Application(compiler_version="1", blobs=blobs, tiles=tiles, host_exchange=host), path)


def raw_package(path: pathlib.Path) -> None:
    """A few MB of random payload in raw blobs."""
    rng = random.Random(1)
    blobs = [zp.make_blob(rng.randbytes(MIB)) for _ in range(4)]
    tiles = [zp.TileImage(physical_tile=t, entry_point=0x4C000, command_address=0x4C040, diagnostic_address=0x4C080,
                          segments=[zp.Segment(address=0x4C000, memory_size=0x20000, blob=t % 4, blob_offset=0,
                                               file_size=0x20000, flags=0)])
             for t in range(64)]
    zp.write(zp.Application(compiler_version="1", blobs=blobs, tiles=tiles), path)


def run_child(package: pathlib.Path, call: str, limit: int | None) -> subprocess.CompletedProcess:
    def limited() -> None:
        if limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    return subprocess.run([sys.executable, "-c", CHILD, str(package), call], capture_output=True, text=True,
                          preexec_fn=limited, check=False)


@pytest.mark.parametrize("call", ["read", "to_json"])
@pytest.mark.parametrize("shape", [records_package, raw_package], ids=["records", "raw"])
def test_a_call_succeeds_or_raises_memory_error_under_any_limit(tmp_path, shape, call):
    package = tmp_path / "package.zel"
    shape(package)
    unlimited = run_child(package, call, None)
    assert unlimited.returncode == 0, unlimited.stderr

    def holds(limit: int) -> bool:
        done = run_child(package, call, limit)
        said = done.stdout + done.stderr
        where = f"{call} under {limit // 1024} KiB: {said[-2000:]}"
        assert done.returncode >= 0, where  # not ended by a signal
        for word in ("bad_alloc", "terminate", "internal error"):
            assert word not in said, where
        if done.returncode == 0:
            assert done.stdout == unlimited.stdout, where
            return True
        # An interpreter that cannot even start says so in its own words.
        assert "MemoryError" in said or "Io(out of memory)" in said or "ImportError" in said, where
        return False

    fails, fits = 16 * MIB, 512 * MIB
    assert holds(fits)
    while fits - fails > MIB:
        middle = (fails + fits) // 2
        if holds(middle):
            fits = middle
        else:
            fails = middle
    for below in (MIB // 4, MIB // 2, MIB, 2 * MIB, 4 * MIB, 8 * MIB):
        holds(fits - below)
