"""Read, inspect, build and write application packages.

The records of a package are Python classes with the fields of the C++ model;
lists are sequences bound to the model's own vectors, so that reading or
writing ``app.tiles[5].segments[0].address`` reads or changes the model
itself, without copying the tile list::

    import zel_package

    app = zel_package.read("app.zel")
    app.tiles[0].segments[0].flags = 0x7
    zel_package.write(app, "patched.zel", codec="auto")

A record taken out of a list refers to its position in that list. Records
added to a list (``append``, ``insert``, a constructor's keyword arguments)
are copies of the values given. Records and lists compare by value, are not
hashable (they are views of a model that may change), and copy and pickle as
independent values. ``app.columns("segments")`` gives a table of the model as
NumPy arrays, for analysis.
"""

from ._version import __version__
from ._core import (
    SCHEMA_VERSION,
    TARGET,
    TILE_MEMORY_BASE,
    TILE_MEMORY_SIZE,
    Application,
    Binding,
    Blob,
    CapnpError,
    DeviceConfigWrite,
    EntryPoint,
    HostCall,
    HostExchange,
    HostPage,
    HostSlice,
    InvalidPackageError,
    JsonError,
    PackageError,
    PackageFileNotFoundError,
    PackageIoError,
    PackageIsADirectoryError,
    PackageOSError,
    PackagePermissionError,
    RegionSlice,
    SchemaEnumError,
    Segment,
    TileImage,
    Utf8Error,
    from_json,
    make_blob,
    read,
    write,
    write_bytes,
)

__all__ = [
    "SCHEMA_VERSION",
    "TARGET",
    "TILE_MEMORY_BASE",
    "TILE_MEMORY_SIZE",
    "Application",
    "Binding",
    "Blob",
    "CapnpError",
    "DeviceConfigWrite",
    "EntryPoint",
    "HostCall",
    "HostExchange",
    "HostPage",
    "HostSlice",
    "InvalidPackageError",
    "JsonError",
    "PackageError",
    "PackageFileNotFoundError",
    "PackageIoError",
    "PackageIsADirectoryError",
    "PackageOSError",
    "PackagePermissionError",
    "RegionSlice",
    "SchemaEnumError",
    "Segment",
    "TileImage",
    "Utf8Error",
    "from_json",
    "make_blob",
    "read",
    "write",
    "write_bytes",
]
