"""Reading from every kind of source, every error variant, writing, JSON, and
round trips through the C++ tools."""

from __future__ import annotations

import errno
import io
import json
import os
import pathlib
import struct
import subprocess
import threading

import pytest

import zel_package as zp
from conftest import SAMPLE_DIR, run, sample_in_python, tool


def test_read_from_every_kind_of_source(sample_package: pathlib.Path, sample):
    data = sample_package.read_bytes()
    for source in (str(sample_package), sample_package, data, bytearray(data),
                   memoryview(data), io.BytesIO(data), open(sample_package, "rb")):
        assert zp.read(source) == sample
    assert zp.read(data, budget=2**20, verify=False) == sample


def test_read_refuses_other_sources(sample_package):
    with pytest.raises(TypeError, match="path, a bytes-like object or a binary file"):
        zp.read(5)
    with pytest.raises(TypeError, match="binary mode"):
        zp.read(open(sample_package, "r", encoding="latin-1"))
    with pytest.raises(TypeError):
        zp.read(sample_package, 100)
    with pytest.raises(OverflowError):
        zp.read(sample_package, budget=-1)


def test_the_read_releases_the_gil(sample_package):
    # Reads in threads finish with the same models: nothing is shared between them.
    data = sample_package.read_bytes()
    results = []
    threads = [threading.Thread(target=lambda: results.append(zp.read(data))) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 4 and all(app == results[0] for app in results)


def patched(data: bytes, old: bytes, new: bytes) -> bytes:
    assert data.count(old) == 1, "the pattern must name one place in the package"
    return data.replace(old, new)


def expect(error_type, variant: str, diagnostic: str, source, **options):
    with pytest.raises(error_type) as caught:
        zp.read(source, **options)
    error = caught.value
    assert isinstance(error, zp.PackageError) and isinstance(error, Exception)
    assert error.variant == variant
    assert str(error) == diagnostic
    return error


def test_every_error_variant(tmp_path, sample_package):
    data = sample_package.read_bytes()
    expect(zp.PackageIoError, "Io", "Io(No such file or directory)", tmp_path / "missing.zel")
    expect(zp.PackageIoError, "Io", "Io(Is a directory)", tmp_path)
    error = expect(zp.CapnpError, "Capnp", "Capnp(failed: premature end of stream inside the segment table)", b"\0\0\0")
    assert error.kind == "failed" and error.message == "failed: premature end of stream inside the segment table"

    app = sample_in_python()
    app.compiler_version = "version-to-patch"
    written = zp.write_bytes(app, validate=False)
    error = expect(zp.Utf8Error, "Utf8", "Utf8(invalid utf-8 sequence of 1 bytes from index 0)",
                   patched(written, b"version-to-patch", b"\xffersion-to-patch"))
    assert (error.valid_up_to, error.error_len) == (0, 1)

    # A blob of a size found nowhere else: its 64-bit size word is followed by
    # the word whose first 16 bits are the codec.
    app.blobs.append(zp.make_blob(bytes(12345)))
    written = zp.write_bytes(app, validate=False)
    word = struct.pack("<QQ", 12345, 0)
    error = expect(zp.SchemaEnumError, "SchemaEnum", "SchemaEnum(7)",
                   patched(written, word, struct.pack("<QQ", 12345, 7)))
    assert error.value == 7 and error.message == "7"

    digest = zp.read(data).build_digest()
    error = expect(zp.InvalidPackageError, "Invalid", 'Invalid("build digest mismatch")',
                   patched(data, digest, bytes(32)))
    assert error.message == "build digest mismatch"
    assert zp.read(patched(data, digest, bytes(32)), verify=False) == zp.read(data)

    with pytest.raises(zp.PackageIoError, match=r"^Io\(.* exceed the budget of 10 bytes\)$") as caught:
        zp.read(data, budget=10)
    assert caught.value.variant == "Io" and caught.value.message.endswith("exceed the budget of 10 bytes")


def unreadable_file(tmp_path):
    path = tmp_path / "unreadable.zel"
    path.write_bytes(b"\0" * 8)
    path.chmod(0)
    return path


# A file that cannot be opened: the exception is also the OSError that open()
# raises for it, with errno and filename, and str() stays the diagnostic form.
@pytest.mark.parametrize("make, os_class, code", [
    (lambda tmp_path: tmp_path / "missing.zel", FileNotFoundError, errno.ENOENT),
    (lambda tmp_path: tmp_path, IsADirectoryError, errno.EISDIR),
    (unreadable_file, PermissionError, errno.EACCES),
], ids=["missing", "directory", "unreadable"])
def test_a_file_that_cannot_be_opened_is_an_os_error(tmp_path, make, os_class, code):
    if os_class is PermissionError and os.geteuid() == 0:
        pytest.skip("running as root, which may read a file of mode 000")
    path = make(tmp_path)
    with pytest.raises(os_class) as caught:
        open(path, "rb")
    expected = caught.value
    for source in (path, str(path)):
        with pytest.raises(zp.PackageIoError) as caught:
            zp.read(source)
        error = caught.value
        assert isinstance(error, os_class) and isinstance(error, OSError)
        assert (error.errno, error.strerror, error.filename) == (code, expected.strerror, str(path))
        assert error.variant == "Io" and error.message == expected.strerror
        assert str(error) == f"Io({expected.strerror})"

    # The same for a write, whose diagnostic names the file.
    target = path / "out.zel" if os_class is not IsADirectoryError else path
    if os_class is not PermissionError:
        with pytest.raises(os_class) as caught:
            zp.write(sample_in_python(), target)
        error = caught.value
        assert isinstance(error, zp.PackageIoError) and (error.errno, error.filename) == (code, str(target))
        assert str(error).startswith(f"Io(cannot write {target}: ")


def test_an_io_error_of_no_file_is_no_os_error(sample_package):
    with pytest.raises(zp.PackageIoError) as caught:
        zp.read(sample_package.read_bytes(), budget=10)
    assert not isinstance(caught.value, OSError)


def test_the_diagnostic_is_that_of_segment_map(tmp_path, sample_package):
    broken = tmp_path / "broken.zel"
    data = sample_package.read_bytes()
    broken.write_bytes(data[: len(data) // 2])
    with pytest.raises(zp.PackageError) as caught:
        zp.read(broken)
    done = run([tool("SEGMENT_MAP"), str(broken)])
    assert done.returncode == 101
    assert done.stderr == f"segment_map: {caught.value}\n"


def test_validate_and_the_error_names_are_not_builtins():
    app = sample_in_python()
    app.validate()
    app.tiles[1].physical_tile = 0
    with pytest.raises(zp.InvalidPackageError) as caught:
        app.validate()
    assert caught.value.variant == "Invalid"
    import builtins
    for name in ("PackageError", "CapnpError", "PackageIoError", "Utf8Error", "SchemaEnumError",
                 "InvalidPackageError", "JsonError"):
        assert not hasattr(builtins, name)
        assert getattr(zp, name).__module__ == "zel_package"


@pytest.mark.parametrize("codec", ["raw", "zstd", "auto"])
def test_read_write_read_is_equal(tmp_path, sample, codec):
    path = tmp_path / f"{codec}.zel"
    zp.write(sample, path, codec=codec, level=5)
    again = zp.read(path)
    assert again == sample
    assert zp.read(zp.write_bytes(again, codec=codec)) == sample
    assert zp.write_bytes(sample) == zp.write_bytes(again)


def test_a_package_built_in_python_reads_in_the_cpp_tools(tmp_path, sample_package):
    path = tmp_path / "built.zel"
    zp.write(sample_in_python(), str(path), codec="auto")
    done = run([tool("ZELPKG"), "verify", str(path)])
    assert (done.returncode, done.stdout) == (0, f"{path}: OK\n")
    for command in (["info"], ["json"]):
        built = run([tool("ZELPKG"), *command, str(path)])
        packed = run([tool("ZELPKG"), *command, str(sample_package)])
        assert built.returncode == 0
        assert built.stdout.replace(str(path), "PKG") == packed.stdout.replace(str(sample_package), "PKG")
    assert run([tool("SEGMENT_MAP"), str(path)]).stdout == run([tool("SEGMENT_MAP"), str(sample_package)]).stdout


def test_write_errors(tmp_path):
    app = sample_in_python()
    with pytest.raises(ValueError, match="codec"):
        zp.write_bytes(app, codec="lz4")
    with pytest.raises(ValueError, match="level"):
        zp.write_bytes(app, codec="zstd", level=23)
    with pytest.raises(TypeError):
        zp.write_bytes(app, level="3")
    with pytest.raises(TypeError, match="expected Application"):
        zp.write_bytes(zp.Segment())
    with pytest.raises(TypeError):
        zp.write(app, 5)
    app.tiles.clear()
    with pytest.raises(zp.InvalidPackageError):
        zp.write(app, tmp_path / "none.zel")
    assert not (tmp_path / "none.zel").exists()
    zp.write(app, tmp_path / "unchecked.zel", validate=False)
    with pytest.raises(zp.PackageIoError):
        zp.write(sample_in_python(), tmp_path / "missing" / "out.zel")


def test_json_is_that_of_zelpkg(sample_package, sample):
    # zelpkg json also records how the file stores each blob, which a model
    # does not hold; everything else is the same document.
    done = run([tool("ZELPKG"), "json", str(sample_package)])
    printed = json.loads(done.stdout)
    for blob in printed["blobs"]:
        del blob["codec"], blob["stored_size"]
    assert json.loads(sample.to_json()) == printed


def test_from_json_reads_the_model_of_zelpkg_pack(tmp_path, sample):
    text = (SAMPLE_DIR / "model.json").read_text()
    assert zp.from_json(text, model_dir=SAMPLE_DIR) == sample
    # zelpkg json --blobs writes each blob to a file named by its digest.
    blobs = tmp_path / "blobs"
    package = tmp_path / "sample.zel"
    zp.write(sample, package)
    exported = run([tool("ZELPKG"), "json", "--blobs", str(blobs), str(package)])
    assert exported.returncode == 0, exported.stderr
    assert zp.from_json(exported.stdout, blobs) == sample
    assert zp.from_json(exported.stdout, blob_dir=str(blobs)) == sample
    with pytest.raises(zp.JsonError) as caught:
        zp.from_json(text.replace('"address": 311296', '"address": 4294967296', 1), model_dir=SAMPLE_DIR)
    assert isinstance(caught.value, ValueError)
    assert str(caught.value) == caught.value.message == \
        "tiles[0].segments[0].address: 4294967296 is out of range for an unsigned 32-bit integer"
    # A blob file that is not there is named with the system's text alone.
    with pytest.raises(zp.JsonError) as caught:
        zp.from_json(text.replace('"boot.bin"', '"gone.bin"'), model_dir=tmp_path)
    assert str(caught.value) == f"blobs[0]: cannot open {tmp_path / 'gone.bin'}: No such file or directory"


def test_a_nul_inside_a_path_is_refused_as_open_refuses_it(tmp_path, sample_package):
    (tmp_path / "a.zel").write_bytes(sample_package.read_bytes())
    app = sample_in_python()
    uses = [
        lambda: zp.read(str(tmp_path / "a.zel") + "\0junk"),
        lambda: zp.read(pathlib.Path(str(tmp_path / "a.zel") + "\0junk")),
        lambda: zp.write(app, str(tmp_path / "out.zel") + "\0.txt"),
        lambda: zp.write(app, bytes(tmp_path / "out.zel") + b"\0.txt"),
        lambda: zp.from_json("{}", str(tmp_path) + "\0x"),
        lambda: zp.from_json("{}", model_dir=str(tmp_path) + "\0x"),
    ]
    for use in uses:
        with pytest.raises(ValueError, match="null"):
            use()
    assert not (tmp_path / "out.zel").exists()

    model = json.loads((SAMPLE_DIR / "model.json").read_text())
    model["blobs"][0]["file"] = "boot.bin\0.x"
    with pytest.raises(zp.JsonError, match=r"^blobs\[0\]\.file: "):
        zp.from_json(json.dumps(model), model_dir=SAMPLE_DIR)


def test_tile_memory_is_the_image_that_zelpkg_writes(sample_package, sample):
    for tile in sample.tiles:
        for fill in (0, 0xA5):
            done = subprocess.run([tool("ZELPKG"), "image", str(sample_package), "--tile", str(tile.physical_tile),
                                   "--fill", str(fill), "-o", "-"], capture_output=True, check=True)
            image = sample.tile_memory(tile.physical_tile, fill=fill)
            assert type(image) is bytes and len(image) == zp.TILE_MEMORY_SIZE
            assert image == done.stdout
    # Tile 1 loads the first 384 bytes of boot.bin at the start of the window, then zeros.
    boot = (SAMPLE_DIR / "boot.bin").read_bytes()
    assert sample.tile_memory(1, fill=0xFF)[:512] == boot[:384] + bytes(128)


def test_tile_memory_refusals_and_a_model_changed_in_python(sample):
    with pytest.raises(KeyError, match="no tile 7 in the package"):
        sample.tile_memory(7)
    with pytest.raises(OverflowError):
        sample.tile_memory(2**32)
    with pytest.raises(OverflowError):
        sample.tile_memory(1, fill=256)
    with pytest.raises(TypeError):
        sample.tile_memory("1")
    # Not validated: the later of two overlapping segments lies over the earlier,
    # and one past its blob's end is left out.
    sample.tiles[0].segments.append(zp.Segment(address=0x4C010, memory_size=4, blob=1, blob_offset=0, file_size=4))
    sample.tiles[0].segments.append(zp.Segment(address=0x50000, memory_size=4, blob=0, blob_offset=2**40, file_size=4))
    weights = sample.blobs[1].bytes
    image = sample.tile_memory(0, fill=1)
    assert image[0x10:0x14] == bytes(weights[:4])
    assert image[0x50000 - zp.TILE_MEMORY_BASE:][:4] == b"\x01" * 4
