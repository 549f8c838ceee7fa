"""Blob payloads through the buffer protocol: no copy, lifetimes, and what
may not happen while a view is alive."""

from __future__ import annotations

import gc
import hashlib

import pytest

import zel_package as zp
from conftest import SAMPLE_DIR


def test_make_blob_computes_the_digest():
    blob = zp.make_blob(bytearray(b"abc"))
    assert blob.digest == hashlib.sha256(b"abc").digest()
    assert len(blob.digest) == 32 and isinstance(blob.digest, bytes)
    assert bytes(blob.bytes) == b"abc"
    assert zp.make_blob(memoryview(b"xabcx")[1:4]) == blob
    assert repr(blob).endswith("bytes=<3 bytes>)")


def test_bytes_is_a_read_only_view_of_the_model(sample):
    boot = (SAMPLE_DIR / "boot.bin").read_bytes()
    view = sample.blobs[0].bytes
    assert isinstance(view, memoryview)
    assert view.readonly and view.format == "B" and view.nbytes == len(boot)
    assert view == boot
    with pytest.raises(TypeError):
        view[0] = 1
    numbers = view.cast("I")
    assert numbers[0] == int.from_bytes(boot[:4], "little")


def test_numpy_frombuffer_is_a_view(sample):
    numpy = pytest.importorskip("numpy")
    array = numpy.frombuffer(sample.blobs[1].bytes, dtype=numpy.uint8)
    assert not array.flags.owndata and not array.flags.writeable
    assert array.tobytes() == (SAMPLE_DIR / "weights.bin").read_bytes()


def test_a_view_outlives_its_application(sample_package):
    view = zp.read(sample_package).blobs[1].bytes
    gc.collect()
    junk = [bytes(4096) for _ in range(1000)]  # reuse freed memory, if any was freed
    assert view == (SAMPLE_DIR / "weights.bin").read_bytes()
    del junk
    app = zp.read(sample_package)
    view = app.blobs[0].bytes
    del app
    gc.collect()
    assert view == (SAMPLE_DIR / "boot.bin").read_bytes()


def test_payloads_cannot_be_freed_while_viewed(sample):
    view = sample.blobs[0].bytes
    blob = zp.make_blob(b"new")
    for change in (lambda: sample.blobs.clear(), lambda: sample.blobs.pop(), lambda: sample.blobs.__delitem__(0),
                   lambda: sample.blobs.__setitem__(0, blob), lambda: setattr(sample, "blobs", []),
                   lambda: setattr(sample.blobs[1], "bytes", b"other")):
        with pytest.raises(BufferError):
            change()
    sample.blobs.append(blob)  # moves the payloads, frees none
    assert view == (SAMPLE_DIR / "boot.bin").read_bytes()
    view.release()
    sample.blobs[0].bytes = b"other"
    del sample.blobs[2]
    assert bytes(sample.blobs[0].bytes) == b"other"


def test_setting_bytes_does_not_change_the_digest():
    blob = zp.make_blob(b"abc")
    blob.bytes = b"abcd"
    assert bytes(blob.bytes) == b"abcd"
    assert blob.digest == hashlib.sha256(b"abc").digest()
    blob.digest = hashlib.sha256(b"abcd").digest()
    assert blob == zp.make_blob(b"abcd")
