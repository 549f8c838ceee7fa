"""python3 -m zel_package info | verify, against zelpkg."""

from __future__ import annotations

import sys

import pytest

import zel_package as zp
from conftest import run, sample_in_python, tool


def module(*arguments: str):
    return run([sys.executable, "-m", "zel_package", *arguments])


def rich_application() -> zp.Application:
    """The sample with more of everything the report shows: an input and a
    weight, a host call with outputs, a long attach order, non-ASCII and
    control characters in names, sizes past 32 bits."""
    app = sample_in_python()
    app.compiler_version = "0.2.0-é\t"
    app.inputs.append(zp.Binding(name="tökens\n", dtype="u8", shape=[1],
                                 slices=[zp.RegionSlice(tile=0, tile_address=0x70000, file_offset=0, size=1)]))
    app.weights.append(zp.Binding(name="w", dtype="f16", shape=[], slices=[]))
    exchange = app.host_exchange
    exchange.pages.extend(zp.HostPage(index=i, size=2**33 if i == 2 else 4096) for i in range(2, 20))
    exchange.attach_order = list(range(20))
    exchange.calls.append(zp.HostCall(name='say "hi"', command=2, phases=2,
                                      outputs=[zp.HostSlice(page=2, page_offset=2**32, file_offset=0, size=8)]))
    exchange.calls.append(zp.HostCall(name="", command=3, phases=0))
    app.entry_points.append(zp.EntryPoint(name="second", command=2, external_syncs=1))
    return app


@pytest.mark.parametrize("make", [sample_in_python, rich_application])
def test_info_is_that_of_zelpkg(tmp_path, make):
    path = tmp_path / "app.zel"
    zp.write(make(), path, validate=False)
    expected = run([tool("ZELPKG"), "info", str(path)])
    assert expected.returncode == 0, expected.stderr
    got = module("info", str(path))
    assert (got.returncode, got.stdout, got.stderr) == (0, expected.stdout, expected.stderr)


def test_verify_is_that_of_zelpkg(tmp_path, sample_package):
    broken = tmp_path / "broken.zel"
    broken.write_bytes(sample_package.read_bytes()[:100])
    paths = [str(sample_package), str(broken), str(tmp_path / "missing.zel"), str(tmp_path)]
    expected = run([tool("ZELPKG"), "verify", *paths])
    got = module("verify", *paths)
    assert got.returncode == expected.returncode == 1
    assert (got.stdout, got.stderr) == (expected.stdout, expected.stderr)
    assert module("verify", str(sample_package)).returncode == 0


def test_failures_and_usage(tmp_path):
    missing = str(tmp_path / "missing.zel")
    expected = run([tool("ZELPKG"), "info", missing])
    got = module("info", missing)
    assert (got.returncode, got.stderr) == (1, expected.stderr)
    assert module().returncode == 2
    assert module("frobnicate", "x").returncode == 2
    assert module("verify").returncode == 2
