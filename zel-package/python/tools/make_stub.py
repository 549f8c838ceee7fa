"""Writes zel_package/_core.pyi from the built module.

The record classes and their fields come from the module itself (each class's
`_fields` and `_field_types`, made from the record descriptions), so that the
stub follows the model; the functions are written out below. The build runs
this after each link of the module, into the package directory of the build
tree, from where it is installed; the test suite checks that the stub beside
the module is what this script makes:

    PYTHONPATH=build/release/zel-package/python/site /usr/bin/python3 \\
        zel-package/python/tools/make_stub.py OUT.pyi
"""

from __future__ import annotations

import sys

import zel_package._core as core

HEADER = '''\
# The types of zel_package._core, made by zel-package/python/tools/make_stub.py
# from the module: do not edit by hand.

from __future__ import annotations

import builtins
import os
from typing import Any, BinaryIO, Iterable, Iterator, Optional, SupportsIndex, Union, overload

_Path = Union[str, os.PathLike[str], bytes, os.PathLike[bytes]]
_BytesLike = Union[bytes, bytearray, memoryview]

SCHEMA_VERSION: int
TARGET: str
TILE_MEMORY_BASE: int
TILE_MEMORY_SIZE: int

class PackageError(Exception):
    variant: str
    message: str

class CapnpError(PackageError):
    kind: str
    description: str

class PackageIoError(PackageError): ...
class PackageFileNotFoundError(PackageIoError, FileNotFoundError): ...
class PackagePermissionError(PackageIoError, PermissionError): ...
class PackageIsADirectoryError(PackageIoError, IsADirectoryError): ...
class PackageOSError(PackageIoError, OSError): ...

class Utf8Error(PackageError):
    valid_up_to: int
    error_len: Optional[int]

class SchemaEnumError(PackageError):
    value: int

class InvalidPackageError(PackageError): ...

class JsonError(ValueError):
    message: str

def read(source: Union[_Path, _BytesLike, BinaryIO], *, budget: Optional[int] = None,
         verify: bool = True) -> Application: ...
def write(app: Application, path: _Path, *, codec: str = "raw", level: int = 3, validate: bool = True) -> None: ...
def write_bytes(app: Application, *, codec: str = "raw", level: int = 3, validate: bool = True) -> bytes: ...
def from_json(text: str, blob_dir: Optional[_Path] = None, *, model_dir: Optional[_Path] = None) -> Application: ...
def make_blob(data: _BytesLike) -> Blob: ...
def escaped(text: str, escape_quotes: bool = True) -> str: ...
def quoted(text: str) -> str: ...
'''

# What a field accepts when it is set, where that is wider than what it reads as.
SETTABLE = {"memoryview": "_BytesLike", "bytes": "_BytesLike"}
# Blob has a field named bytes: the type is named where no field hides it.
READABLE = {"bytes": "builtins.bytes"}

APPLICATION_METHODS = '''\
    def validate(self) -> None: ...
    def build_digest(self) -> bytes: ...
    def tile_memory(self, physical_tile: int, *, fill: int = 0) -> bytes: ...
    def to_json(self) -> str: ...
    def columns(self, table: str) -> dict[str, Any]: ...
'''


def record_classes() -> list[type]:
    classes = [value for value in vars(core).values() if isinstance(value, type) and hasattr(value, "_fields")]
    return sorted(classes, key=lambda cls: cls.__name__)


def settable(annotation: str) -> str:
    if annotation.endswith("List"):
        element = "int" if annotation == "U32List" else annotation[: -len("List")]
        return f"Iterable[{element}]"
    return SETTABLE.get(annotation, annotation)


def record_stub(cls: type) -> str:
    name = cls.__name__
    fields = list(zip(cls._fields, cls._field_types))
    lines = [f"class {name}:", "    _fields: tuple[str, ...]", "    _field_types: tuple[str, ...]"]
    lines += [f"    {field}: {READABLE.get(annotation, annotation)}" for field, annotation in fields]
    arguments = ", ".join(f"{field}: {settable(annotation)} = ..." for field, annotation in fields)
    lines.append(f"    def __init__(self, *, {arguments}) -> None: ...")
    lines.append("    def __eq__(self, other: object) -> bool: ...")
    lines.append(f"    def __copy__(self) -> {name}: ...")
    lines.append(f"    def __deepcopy__(self, memo: object) -> {name}: ...")
    lines.append("    def __reduce__(self) -> tuple[Any, ...]: ...")
    lines.append("    def __setstate__(self, state: dict[str, Any]) -> None: ...")
    lines.append("    __hash__: None  # type: ignore[assignment]")
    text = "\n".join(lines) + "\n"
    if name == "Application":
        text += APPLICATION_METHODS
    return text


def list_stub(name: str, element: str) -> str:
    return f'''\
class {name}:
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, index: SupportsIndex) -> {element}: ...
    @overload
    def __getitem__(self, index: slice) -> list[{element}]: ...
    @overload
    def __setitem__(self, index: SupportsIndex, value: {element}) -> None: ...
    @overload
    def __setitem__(self, index: slice, value: Iterable[{element}]) -> None: ...
    def __delitem__(self, index: Union[SupportsIndex, slice]) -> None: ...
    def __iter__(self) -> Iterator[{element}]: ...
    def __eq__(self, other: object) -> bool: ...
    def append(self, value: {element}) -> None: ...
    def extend(self, values: Iterable[{element}]) -> None: ...
    def insert(self, index: SupportsIndex, value: {element}) -> None: ...
    def pop(self, index: SupportsIndex = -1) -> {element}: ...
    def clear(self) -> None: ...
    def __copy__(self) -> {name}: ...
    def __deepcopy__(self, memo: object) -> {name}: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    __hash__: None  # type: ignore[assignment]
'''


def stub() -> str:
    parts = [HEADER]
    lists = {}
    for cls in record_classes():
        parts.append(record_stub(cls))
        for annotation in cls._field_types:
            if annotation.endswith("List"):
                lists[annotation] = "int" if annotation == "U32List" else annotation[: -len("List")]
    for name in sorted(lists):
        parts.append(list_stub(name, lists[name]))
    return "\n".join(parts)


if __name__ == "__main__":
    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write(stub())
