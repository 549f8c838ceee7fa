#!/usr/bin/python3
"""Benchmarks of the Python module, against C++ and plain Python.

  1. zel_package.read of the records package (about 64 MiB, 1.9 million
     records) against Application::read_file of the same file in C++
     (bench/read_file), like with like: cold, one read in a fresh process
     (a fresh interpreter for Python, the import not counted), RUNS times
     alternating; and warm, RUNS reads one after the other in one process
     each, which reuse the memory of the model they dropped. Medians. Target:
     at most 1.15 times the C++ read, cold.
  2. Visiting every segment's address of that package (100,000 tiles of
     eight segments) from Python, per record, against the same loop over a
     flat list of plain Python objects with one attribute. Target: within 3
     times.
  3. All segment columns of that package (physical_tile and the six fields
     of each of its 800,000 segments) as NumPy arrays by
     Application.columns("segments"), against the attribute loop that gathers
     the same values into Python lists. Targets: at most 50 ms, and at least
     20 times faster than the loop. Skipped without NumPy.

    bench/python.py [RUNS] [--columns]   (builds what it needs in build/release
                                          first; --columns runs part 3 only)
"""

from __future__ import annotations

import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build/release"
PACKAGE = ROOT / "build/bench/records.zel"


def build() -> None:
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "-j2", "--target", "zel_package_python",
                    "generate_packages", "read_file"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    if not PACKAGE.exists() or PACKAGE.stat().st_size == 0:
        PACKAGE.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([str(BUILD / "bench/generate_packages"), "records", str(PACKAGE)], check=True,
                       stdout=subprocess.DEVNULL)


def median_seconds(action, runs: int) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


class Plain:
    __slots__ = ("address",)

    def __init__(self, address: int) -> None:
        self.address = address


def columns_benchmark(app, runs: int) -> None:
    try:
        import numpy  # noqa: F401 - columns() needs it
    except ImportError:
        print("segment columns: skipped, NumPy is not installed (Debian: python3-numpy)")
        return
    names = ("address", "memory_size", "blob", "blob_offset", "file_size", "flags")

    def by_attribute() -> dict[str, list[int]]:
        out: dict[str, list[int]] = {name: [] for name in ("physical_tile", *names)}
        keys = out["physical_tile"]
        fields = [(out[name], name) for name in names]
        for tile in app.tiles:
            key = tile.physical_tile
            for segment in tile.segments:
                keys.append(key)
                for column, name in fields:
                    column.append(getattr(segment, name))
        return out

    columns = app.columns("segments")
    looped = by_attribute()
    assert list(columns) == list(looped)
    assert all(columns[name].tolist() == looped[name] for name in columns)
    column_times, loop_times = [], []
    for _ in range(runs):
        column_times.append(median_seconds(lambda: app.columns("segments"), 1))
        loop_times.append(median_seconds(by_attribute, 1))
    column_seconds, loop_seconds = statistics.median(column_times), statistics.median(loop_times)
    rows = len(columns["address"])
    print(f"all segment columns ({len(columns)} columns of {rows} rows), median of {runs} alternating runs")
    print(f"  app.columns(\"segments\")           {column_seconds * 1e3:8.1f} ms   (target <= 50 ms)")
    print(f"  attribute loop into lists          {loop_seconds * 1e3:8.1f} ms   "
          f"ratio {loop_seconds / column_seconds:.1f} (target >= 20)")


def main() -> int:
    arguments = [argument for argument in sys.argv[1:] if argument != "--columns"]
    runs = int(arguments[0]) if arguments else 7
    build()
    sys.path.insert(0, str(BUILD / "zel-package/python/site"))
    import zel_package

    if "--columns" in sys.argv[1:]:
        columns_benchmark(zel_package.read(PACKAGE), runs)
        return 0

    def cold_cpp() -> float:
        return float(subprocess.run([str(BUILD / "bench/read_file"), str(PACKAGE), "1"], check=True,
                                    capture_output=True, text=True).stdout)

    def cold_python() -> float:
        script = ("import sys, time; sys.path.insert(0, sys.argv[1]); import zel_package; "
                  "start = time.perf_counter(); zel_package.read(sys.argv[2]); print(time.perf_counter() - start)")
        return float(subprocess.run([sys.executable, "-c", script, str(BUILD / "zel-package/python/site"),
                                     str(PACKAGE)], check=True, capture_output=True, text=True).stdout)

    # The cold reads alternate, so that a change in the machine's load falls on both.
    cold = {"C++": [], "Python": []}
    for _ in range(runs):
        cold["C++"].append(cold_cpp())
        cold["Python"].append(cold_python())
    warm_cpp = float(subprocess.run([str(BUILD / "bench/read_file"), str(PACKAGE), str(runs)], check=True,
                                    capture_output=True, text=True).stdout)
    warm_python = median_seconds(lambda: zel_package.read(PACKAGE), runs)
    cold_cpp_seconds, cold_python_seconds = statistics.median(cold["C++"]), statistics.median(cold["Python"])
    size = PACKAGE.stat().st_size
    app = zel_package.read(PACKAGE)
    segments = sum(len(tile.segments) for tile in app.tiles)
    print(f"read of {PACKAGE.name} ({size / 2**20:.1f} MiB, {len(app.tiles)} tiles, {segments} segments), "
          f"medians of {runs}")
    print(f"  cold (one read in a fresh process)   C++ {cold_cpp_seconds:8.4f} s   Python {cold_python_seconds:8.4f} s"
          f"   ratio {cold_python_seconds / cold_cpp_seconds:.3f} (target <= 1.15)")
    print(f"  warm (reads repeated in one process) C++ {warm_cpp:8.4f} s   Python {warm_python:8.4f} s"
          f"   ratio {warm_python / warm_cpp:.3f}")

    def visit_model() -> int:
        total = 0
        for tile in app.tiles:
            for segment in tile.segments:
                total += segment.address
        return total

    plain = [Plain(segment.address) for tile in app.tiles for segment in tile.segments]

    def visit_plain() -> int:
        total = 0
        for segment in plain:
            total += segment.address
        return total

    assert visit_model() == visit_plain()
    model_times, plain_times = [], []
    for _ in range(runs):
        model_times.append(median_seconds(visit_model, 1))
        plain_times.append(median_seconds(visit_plain, 1))
    model_seconds, plain_seconds = statistics.median(model_times), statistics.median(plain_times)
    per_model = model_seconds / segments * 1e9
    per_plain = plain_seconds / segments * 1e9
    print(f"every segment's address ({segments} records)")
    print(f"  app.tiles[i].segments[j].address   {per_model:7.1f} ns per record")
    print(f"  plain objects, one attribute       {per_plain:7.1f} ns per record   "
          f"ratio {per_model / per_plain:.2f} (target <= 3)")
    columns_benchmark(app, runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
