"""Application.columns: the tables of the model as NumPy arrays, held against
the same values read record by record."""

from __future__ import annotations

import subprocess
import sys

import pytest

import zel_package as zp
from conftest import sample_in_python

try:
    import numpy
except ImportError:
    numpy = None

needs_numpy = pytest.mark.skipif(numpy is None, reason="NumPy is not installed (Debian: python3-numpy)")


def rows_of(app: zp.Application, table: str) -> list[dict]:
    """The rows of `table` read by attribute, as columns() describes them."""
    def fields(record) -> dict:
        return {name: getattr(record, name) for name in type(record)._fields if isinstance(getattr(record, name), int)}

    if table == "segments":
        return [{"physical_tile": tile.physical_tile, **fields(segment)} for tile in app.tiles
                for segment in tile.segments]
    if table == "tiles":
        return [{**fields(tile), "segment_count": len(tile.segments)} for tile in app.tiles]
    if table == "slices":
        return [{"binding": binding.name, **fields(piece)} for bindings in (app.inputs, app.outputs, app.weights)
                for binding in bindings for piece in binding.slices]
    if table == "host_slices":
        return [{"call": call.name, "output": output, **fields(piece)} for call in app.host_exchange.calls
                for output, pieces in ((False, call.inputs), (True, call.outputs)) for piece in pieces]
    return [{"digest": blob.digest, "size": len(blob.bytes)} for blob in app.blobs]


def varied_sample() -> zp.Application:
    app = sample_in_python()
    app.inputs.append(zp.Binding(name="é€𝄞", slices=[zp.RegionSlice(tile=2**32 - 1, size=2**64 - 1)]))
    app.weights.append(zp.Binding(name="w", slices=[zp.RegionSlice(tile=0, tile_address=5)] * 3))
    app.host_exchange.calls.append(zp.HostCall(name="out", outputs=[zp.HostSlice(page=1, size=7)]))
    app.tiles[0].segments.append(zp.Segment(address=2**32 - 1, blob_offset=2**64 - 1, flags=0xFFFFFFFF))
    return app


@needs_numpy
@pytest.mark.parametrize("table", ["segments", "tiles", "slices", "host_slices", "blobs"])
def test_columns_hold_what_the_records_hold(table):
    app = varied_sample()
    columns = app.columns(table)
    rows = rows_of(app, table)
    assert rows and list(columns) == list(rows[0])
    for name, column in columns.items():
        assert isinstance(column, numpy.ndarray) and column.shape[0] == len(rows), name
        values = [bytes(digest) for digest in column] if name == "digest" else column.tolist()
        assert values == [row[name] for row in rows], name
        assert column.shape == ((len(rows), 32) if name == "digest" else (len(rows),)), name
    if table == "segments":
        # The columns this test knows; a field added to Segment later follows them.
        known = {"physical_tile": numpy.uint32, "address": numpy.uint32, "memory_size": numpy.uint32,
                 "blob": numpy.uint64, "blob_offset": numpy.uint64, "file_size": numpy.uint32, "flags": numpy.uint32}
        assert list(columns)[:len(known)] == list(known)
        assert all(columns[name].dtype == dtype for name, dtype in known.items())


@needs_numpy
def test_columns_are_copies_and_follow_the_model():
    app = sample_in_python()
    columns = app.columns("segments")
    columns["address"][0] = 7
    assert app.tiles[0].segments[0].address == 0x4C000
    app.tiles.clear()
    assert all(len(column) == 0 for column in app.columns("segments").values())
    assert all(len(column) == 0 for column in zp.Application.__new__(zp.Application).columns("blobs").values())


@needs_numpy
def test_an_unknown_table_is_a_value_error():
    for name in ("segment", "", "Segments", "bindings"):
        with pytest.raises(ValueError, match="segments"):
            sample_in_python().columns(name)
    with pytest.raises(TypeError):
        sample_in_python().columns(1)


def test_without_numpy_columns_raise_an_import_error_that_says_so():
    blocked = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import zel_package as zp\n"
        "try:\n"
        "    zp.Application().columns('segments')\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    done = subprocess.run([sys.executable, "-c", blocked], capture_output=True, text=True, check=True)
    assert done.stdout == "Application.columns needs NumPy, which is not installed (Debian: python3-numpy)\n"
