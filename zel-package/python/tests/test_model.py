"""The records as Python classes: construction, fields, equality, repr, and
lists bound to the model's vectors."""

from __future__ import annotations

import copy
import inspect
import os
import pickle
import pydoc

import pytest

import zel_package as zp
from conftest import sample_in_python


def test_every_record_has_the_fields_of_its_description():
    # In declared order; a field added to the format follows these.
    assert zp.Segment._fields[:6] == ("address", "memory_size", "blob", "blob_offset", "file_size", "flags")
    assert zp.Application._fields[0] == "compiler_version"
    for cls in (zp.Application, zp.Blob, zp.TileImage, zp.Segment, zp.Binding, zp.RegionSlice, zp.HostExchange,
                zp.HostPage, zp.HostCall, zp.HostSlice, zp.EntryPoint, zp.DeviceConfigWrite):
        record = cls()
        for name in cls._fields:
            getattr(record, name)


def test_keyword_construction_equality_and_repr():
    segment = zp.Segment(address=0x4C000, memory_size=512, blob=1, blob_offset=2**40, file_size=384, flags=5)
    assert (segment.address, segment.blob_offset, segment.flags) == (0x4C000, 2**40, 5)
    assert segment == zp.Segment(address=0x4C000, memory_size=512, blob=1, blob_offset=2**40, file_size=384,
                                 flags=5)
    assert segment != zp.Segment(address=0x4C000)
    assert segment != "Segment"
    assert repr(segment).startswith("Segment(address=0x4c000, memory_size=512, blob=1, "
                                    "blob_offset=1099511627776, file_size=384, flags=0x5")
    assert eval(repr(segment), vars(zp)) == segment
    assert repr(zp.Binding(name="é\n", shape=[1, 2])) == \
        "Binding(name='é\\n', dtype='', shape=[1, 2], slices=[])"
    with pytest.raises(TypeError):
        hash(segment)


def test_sample_built_in_python_equals_the_json_model(sample):
    built = sample_in_python()
    assert built == sample
    assert built.build_digest() == sample.build_digest()
    built.validate()


def test_copies_are_independent():
    tile = zp.TileImage(physical_tile=1, segments=[zp.Segment(address=1)])
    for duplicate in (copy.copy(tile), copy.deepcopy(tile)):
        duplicate.segments[0].address = 2
        assert tile.segments[0].address == 1


def one_of_each(app: zp.Application) -> dict[type, object]:
    """A record or list of each class reachable from `app`, one with elements where there is one."""
    found: dict[type, object] = {}

    def visit(value: object) -> None:
        if isinstance(value, (int, str, bytes, memoryview)):
            return
        if type(value) not in found or hasattr(value, "append") and len(value) > len(found[type(value)]):
            found[type(value)] = value
        if hasattr(type(value), "_fields"):
            for name in type(value)._fields:
                visit(getattr(value, name))
        else:
            for element in value:
                visit(element)

    visit(app)
    return found


def test_every_record_and_list_pickles_and_copies_to_an_equal_independent_value():
    app = sample_in_python()
    found = one_of_each(app)
    assert {"Application", "Segment", "SegmentList", "U32List"} <= {cls.__name__ for cls in found}
    for cls, value in found.items():
        for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
            again = pickle.loads(pickle.dumps(value, protocol))
            assert type(again) is cls and again == value, (cls, protocol)
        for duplicate in (copy.copy(value), copy.deepcopy(value), pickle.loads(pickle.dumps(value))):
            assert type(duplicate) is cls and duplicate == value
    # Independent: a change to a copy leaves the original as it was.
    for duplicate in (copy.copy(app.tiles), copy.deepcopy(app.tiles), pickle.loads(pickle.dumps(app.tiles))):
        duplicate[1].segments[0].address = 0x50000
        del duplicate[0]
        assert len(app.tiles) == 3 and app.tiles[1].segments[0].address == 0x4C000
    again = pickle.loads(pickle.dumps(app))
    assert again.blobs[1].bytes == app.blobs[1].bytes and again.build_digest() == app.build_digest()
    with pytest.raises(TypeError):
        pickle.dumps(iter(app.tiles))


def test_a_pickled_state_that_changes_while_it_is_read():
    class Clearing:
        def __index__(self) -> int:
            state.clear()
            return 1

    state = {"address": Clearing(), "memory_size": 2, "flags": 3}
    segment = zp.Segment()
    segment.__setstate__(state)
    assert (segment.address, segment.memory_size, segment.flags) == (1, 2, 3)
    for bad in (None, [("address", 1)], {"address": "x"}, {1: 2}, {"nothing": 1}):
        with pytest.raises(TypeError):
            segment.__setstate__(bad)


def test_records_are_unhashable_views_that_compare_by_value():
    app = sample_in_python()
    for cls, value in one_of_each(app).items():
        assert cls.__hash__ is None
        with pytest.raises(TypeError, match="unhashable"):
            hash(value)
    assert app.tiles[1].segments[0] == app.tiles[2].segments[0]  # equal records in two places
    assert app.tiles[1].segments[0] != app.tiles[1].segments[1]


def test_help_describes_the_fields_and_the_constructor():
    assert zp.Segment.address.__doc__ == "first tile-memory address of the segment"
    for cls in one_of_each(sample_in_python()):
        for name in getattr(cls, "_fields", ()):
            doc = getattr(cls, name).__doc__
            assert doc and "\n" not in doc, (cls, name)
    signature = inspect.signature(zp.Segment)
    assert list(signature.parameters) == list(zp.Segment._fields)
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY and p.default == 0 for p in signature.parameters.values())
    assert str(signature).startswith("(*, address: int = 0, memory_size: int = 0, blob: int = 0,")
    assert str(inspect.signature(zp.Application)).startswith("(*, compiler_version: str = '0.1.0', "
                                                             "blobs: Iterable[Blob] = [],")
    assert "host_exchange: HostExchange = HostExchange()" in str(inspect.signature(zp.Application))
    assert "digest: bytes = bytes(32)" in str(inspect.signature(zp.Blob))
    text = pydoc.render_doc(zp.Segment, renderer=pydoc.plaintext)
    assert "Segment(*, address: int = 0," in text
    assert "memory_size\n |      bytes the segment occupies in tile memory; 0 is allowed" in text


@pytest.mark.parametrize("value, error", [
    (-1, OverflowError),
    (2**32, OverflowError),
    (2**64, OverflowError),
    ("1", TypeError),
    (1.0, TypeError),
    (None, TypeError),
    (True, TypeError),
])
def test_a_32_bit_field_refuses_what_does_not_fit(value, error):
    segment = zp.Segment(address=7)
    with pytest.raises(error, match="Segment.address"):
        segment.address = value
    with pytest.raises(error):
        zp.Segment(address=value)
    assert segment.address == 7


def test_field_ranges():
    segment = zp.Segment(address=2**32 - 1, blob_offset=2**64 - 1, blob=2**32 - 1)
    assert (segment.address, segment.blob_offset, segment.blob) == (2**32 - 1, 2**64 - 1, 2**32 - 1)
    with pytest.raises(OverflowError, match="64-bit"):
        segment.blob_offset = 2**64
    with pytest.raises(OverflowError, match="32-bit"):  # a blob index is 32 bits in a package
        segment.blob = 2**32
    with pytest.raises(OverflowError):
        zp.Binding(shape=[1, -2])
    with pytest.raises(OverflowError):
        zp.HostExchange().attach_order.append(2**32)


def test_bad_arguments():
    with pytest.raises(TypeError, match="unexpected keyword argument 'adress'"):
        zp.Segment(adress=1)
    with pytest.raises(TypeError):
        zp.Segment(1)
    with pytest.raises(TypeError, match="Binding.name: expected str"):
        zp.Binding(name=b"scores")
    with pytest.raises(TypeError, match="TileImage.segments: expected Segment"):
        zp.TileImage(segments=[zp.HostPage()])
    with pytest.raises(TypeError, match="expected an iterable"):
        zp.TileImage(segments=5)
    with pytest.raises(ValueError, match="32 bytes"):
        zp.Blob(digest=b"short")
    with pytest.raises(TypeError):
        zp.Blob(bytes="text")
    with pytest.raises(AttributeError):
        del zp.Segment().address
    with pytest.raises(TypeError):
        zp.Application().host_exchange = zp.HostPage()


def test_nested_reads_and_writes_change_the_model(sample):
    segment = sample.tiles[2].segments[1]
    assert segment.blob_offset == 128
    sample.tiles[2].segments[1].address = 0x61000
    assert segment.address == 0x61000
    sample.host_exchange.calls[0].inputs[0].size = 128
    sample.outputs[0].shape[1] = 8
    assert sample.host_exchange.calls[0].inputs[0].size == 128
    assert list(sample.outputs[0].shape) == [2, 8]
    assert sample != sample_in_python()
    sample.tiles[2].segments[1].address = 0x60000
    sample.host_exchange.calls[0].inputs[0].size = 256
    sample.outputs[0].shape[1] = 4
    assert sample == sample_in_python()


def test_a_list_is_a_sequence(sample):
    tiles = sample.tiles
    assert len(tiles) == 3
    assert [tile.physical_tile for tile in tiles] == [0, 1, 2]
    assert tiles[-1].physical_tile == 2
    assert [tile.physical_tile for tile in tiles[::2]] == [0, 2]
    assert [tile.physical_tile for tile in tiles[1:]] == [1, 2]
    assert tiles[1] in tiles
    with pytest.raises(IndexError):
        tiles[3]
    with pytest.raises(IndexError):
        tiles[-4]
    with pytest.raises(TypeError):
        tiles["0"]
    assert sample.host_exchange.attach_order == [0, 1]
    assert sample.host_exchange.attach_order == (0, 1)
    assert sample.host_exchange.attach_order != [0, 1, 2]
    assert sample.tiles == sample_in_python().tiles
    assert "Segment(address=0x4c000" in repr(tiles[0].segments)


def test_list_mutation(sample):
    tiles = sample.tiles
    first = tiles[0]
    tiles.append(zp.TileImage(physical_tile=7))
    tiles.insert(0, zp.TileImage(physical_tile=9))
    assert [tile.physical_tile for tile in tiles] == [9, 0, 1, 2, 7]
    # A record taken from a list names its position there.
    assert first.physical_tile == 9
    popped = tiles.pop()
    assert popped.physical_tile == 7 and len(tiles) == 4
    popped.physical_tile = 8  # a popped record is its own
    del tiles[0]
    tiles[0] = zp.TileImage(physical_tile=5, segments=[zp.Segment(address=1)])
    assert tiles[0].segments[0].address == 1
    tiles[1:] = [zp.TileImage(physical_tile=6)]
    assert [tile.physical_tile for tile in tiles] == [5, 6]
    tiles.extend(sample_in_python().tiles)
    del tiles[::2]
    assert [tile.physical_tile for tile in tiles] == [6, 1]
    sample.tiles = [zp.TileImage(physical_tile=3)]
    assert len(tiles) == 1 and tiles[0].physical_tile == 3
    tiles.clear()
    assert len(sample.tiles) == 0
    with pytest.raises(IndexError, match="no longer in its list"):
        first.physical_tile
    with pytest.raises(IndexError):
        tiles.pop()


def test_records_taken_out_survive_their_list_being_reallocated(sample):
    segments = [segment for tile in sample.tiles for segment in tile.segments]
    for i in range(1000):  # many reallocations of the tile vector
        sample.tiles.append(zp.TileImage(physical_tile=100 + i, segments=[zp.Segment(address=i)]))
    assert [segment.address for segment in segments] == [0x4C000, 0x4C000, 0x60000, 0x4C000, 0x60000]
    assert sample.tiles[1002].segments[0].address == 999


def _address_space() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def test_a_read_list_refilled_at_length_gives_its_memory_back(sample):
    """Refilling a list of a read model holds what it holds on a model built here."""
    source = zp.Application(tiles=[zp.TileImage(segments=[zp.Segment(address=i) for i in range(3000)])])
    by_hand = sample_in_python()

    def growth(app: zp.Application) -> int:
        segments = app.tiles[0].segments
        start = _address_space()
        for round in range(1, 1501):
            if round % 2:
                segments[:] = source.tiles[0].segments[: 2 * round]
            else:
                segments.clear()
                segments.extend(source.tiles[0].segments[: 2 * round])
        return _address_space() - start

    read, heap = growth(sample), growth(by_hand)
    assert read <= 2 * max(heap, 0) + (16 << 20), (read, heap)
    assert sample.tiles[0].segments == source.tiles[0].segments[:3000]


def test_assigning_a_list_to_itself_and_to_another(sample):
    sample.tiles = sample.tiles
    assert sample == sample_in_python()
    other = zp.Application(tiles=sample.tiles)
    other.tiles[0].physical_tile = 40
    assert sample.tiles[0].physical_tile == 0


def test_new_alone_makes_an_empty_record():
    record = zp.Segment.__new__(zp.Segment)
    assert record == zp.Segment() and record.address == 0
    assert zp.TileImage(segments=[record]).segments[0] == record
    app = zp.Application.__new__(zp.Application)
    assert app.tiles == [] and len(app.build_digest()) == 32


def test_fields_are_found_by_any_name_and_follow_a_change_of_the_class():
    segment = zp.Segment(address=5, flags=3)
    assert getattr(segment, "".join(["add", "ress"])) == 5  # a name that is not interned
    with pytest.raises(AttributeError):
        segment.adress
    original = zp.Segment.__dict__["address"]
    zp.Segment.address = property(lambda self: "replaced")
    try:
        assert (segment.address, segment.flags) == ("replaced", 3)
    finally:
        zp.Segment.address = original
    assert segment.address == 5


def test_no_object_can_be_given_another_class_of_the_module(sample):
    # All the module's classes share one C-level layout, which CPython would
    # let __class__ move between; the C++ object would then be read as another.
    import zel_package._core as core
    tile = zp.TileImage(segments=[zp.Segment(address=1)])
    objects = [tile.segments[0], tile.segments, iter(tile.segments), sample.blobs[0].bytes.obj]
    for obj in objects:
        for other in (zp.TileImage, core.SegmentList, core.U32List, type(objects[3])):
            if other is not type(obj):
                with pytest.raises(TypeError):
                    obj.__class__ = other
                with pytest.raises(TypeError):
                    object.__setattr__(obj, "__class__", other)
    assert tile.segments[0].address == 1
    tile.segments[0].address = 2  # other attributes are set as before
    assert tile.segments[0].address == 2


def test_iterators_and_uninitialised_lists():
    import zel_package._core as core
    tile = zp.TileImage(segments=[zp.Segment(address=1), zp.Segment(address=2)])
    iterator = iter(tile.segments)
    assert iter(iterator) is iterator
    assert next(iterator).address == 1
    tile.segments.append(zp.Segment(address=3))  # an iterator follows the list as it is
    assert [segment.address for segment in iterator] == [2, 3]
    with pytest.raises(StopIteration):
        next(iterator)
    for cls in (core.SegmentList, type(iterator)):
        with pytest.raises(TypeError):
            cls.__new__(cls)
        with pytest.raises(TypeError):
            cls()


def test_objects_made_by_loops_are_distinct_and_freed():
    import weakref
    app = zp.Application(tiles=[zp.TileImage(physical_tile=i, segments=[zp.Segment(address=i * 8 + j)
                                                                          for j in range(8)]) for i in range(50)])
    kept = [segment for tile in app.tiles for segment in tile.segments if segment.address % 3 == 0]
    assert len({id(segment) for segment in kept}) == len(kept)
    for _ in range(3):  # objects freed and made again, many times over
        assert sum(segment.address for tile in app.tiles for segment in tile.segments) == sum(range(400))
    assert [segment.address for segment in kept] == list(range(0, 400, 3))
    reference = weakref.ref(app.tiles[3].segments[2])
    assert reference() is None
    segment = app.tiles[3].segments[2]
    reference = weakref.ref(segment)
    assert reference().address == 26
    del segment
    assert reference() is None


class Shrinking:
    """An index whose __index__ empties the list it indexes."""

    def __init__(self, app: zp.Application, index: int) -> None:
        self.app = app
        self.index = index

    def __index__(self) -> int:
        self.app.tiles.clear()
        self.app.host_exchange.attach_order.clear()
        return self.index


def test_an_index_that_changes_the_list_meanwhile(sample):
    exchange = sample.host_exchange
    with pytest.raises(IndexError):
        exchange.attach_order[Shrinking(sample, 1)]
    for use in (lambda key: sample.tiles.__delitem__(key), lambda key: sample.tiles.pop(key),
                lambda key: sample.tiles.__setitem__(key, zp.TileImage()),
                lambda key: exchange.attach_order.__getitem__(key)):
        sample.tiles = [zp.TileImage(), zp.TileImage()]
        exchange.attach_order = [0, 1]
        with pytest.raises(IndexError):
            use(Shrinking(sample, 1))
    sample.tiles = [zp.TileImage(), zp.TileImage()]
    del sample.tiles[Shrinking(sample, 0):]
    sample.tiles = [zp.TileImage(), zp.TileImage()]
    sample.tiles.insert(Shrinking(sample, 5), zp.TileImage(physical_tile=4))
    assert [tile.physical_tile for tile in sample.tiles] == [4]
    exchange.attach_order = [1, 2, 3]
    assert exchange.attach_order[:Shrinking(sample, 3)] == []
