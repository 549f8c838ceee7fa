"""The report of ``python3 -m zel_package info``, line for line that of ``zelpkg info``."""

from __future__ import annotations

from typing import Callable, Sequence

from . import Application, Binding, HostSlice
from ._core import escaped, quoted

U64_MAX = 2**64 - 1
INDENT = "  "
ATTACH_ORDER_PER_LINE = 16
RIGHT = True
LEFT = False


def _address(value: int) -> str:
    return f"0x{value:x}"


def _counted(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


def _saturated(total: int) -> int:
    # zelpkg adds sizes in 64 bits and stops at the maximum.
    return min(total, U64_MAX)


class _Table:
    """Columns as wide as their widest cell (in code points); numbers right, text left."""

    def __init__(self, columns: Sequence[tuple[str, bool]]) -> None:
        self.columns = columns
        self.rows: list[list[str]] = []

    def add_row(self, cells: list[str]) -> None:
        self.rows.append(cells)

    def lines(self, indent: str) -> list[str]:
        if not self.rows:
            return [f"{indent}(none)"]
        widths = [len(header) for header, _ in self.columns]
        for row in self.rows:
            widths = [max(width, len(cell)) for width, cell in zip(widths, row)]
        out = []
        for row in [[header for header, _ in self.columns], *self.rows]:
            cells = []
            for i, ((_, right), cell) in enumerate(zip(self.columns, row)):
                padding = " " * (widths[i] - len(cell))
                last = i + 1 == len(self.columns)
                cells.append(padding + cell if right else cell + ("" if last else padding))
            out.append(indent + "  ".join(cells))
        return out


def _summary(path: str, app: Application, write: Callable[[str], None]) -> None:
    blob_bytes = _saturated(sum(len(blob.bytes) for blob in app.blobs))
    segments = file_bytes = memory_bytes = 0
    for tile in app.tiles:
        for segment in tile.segments:
            segments += 1
            file_bytes += segment.file_size
            memory_bytes += segment.memory_size
    exchange = app.host_exchange
    page_bytes = _saturated(sum(page.size for page in exchange.pages))
    from . import SCHEMA_VERSION, TARGET, TILE_MEMORY_BASE, TILE_MEMORY_SIZE

    write(f"File:              {path}")
    write(f"Compiler version:  {escaped(app.compiler_version, False)}")
    write(
        f"Target:            {TARGET} (schema {SCHEMA_VERSION}, tile memory "
        f"{_address(TILE_MEMORY_BASE)}..{_address(TILE_MEMORY_BASE + TILE_MEMORY_SIZE)})"
    )
    write(f"Build digest:      {app.build_digest().hex()}")
    write(f"Blobs:             {len(app.blobs)}, {_counted(blob_bytes, 'byte')} decoded")
    write(
        f"Tiles:             {len(app.tiles)}, {_counted(segments, 'segment')}, "
        f"{_counted(file_bytes, 'byte')} from blobs, {_counted(memory_bytes, 'byte')} of tile memory"
    )
    write(
        f"Bindings:          {_counted(len(app.inputs), 'input')}, {_counted(len(app.outputs), 'output')}, "
        f"{_counted(len(app.weights), 'weight')}"
    )
    write(
        f"Host exchange:     {_counted(len(exchange.pages), 'page')}, {_counted(page_bytes, 'byte')}, "
        f"{_counted(len(exchange.calls), 'call')}"
    )
    write(f"Entry points:      {len(app.entry_points)}")
    write(f"Config writes:     {len(app.device_config_writes)}")


def _tables(app: Application, write: Callable[[str], None]) -> None:
    def table(t: _Table) -> None:
        for line in t.lines(INDENT):
            write(line)

    write("\nBlobs:")
    blobs = _Table([("Index", RIGHT), ("Size", RIGHT), ("Digest", LEFT)])
    for i, blob in enumerate(app.blobs):
        blobs.add_row([str(i), str(len(blob.bytes)), blob.digest.hex()])
    table(blobs)

    write("\nTile images:")
    images = _Table([("Tile", RIGHT), ("Entry", RIGHT), ("Command", RIGHT), ("Diagnostic", RIGHT),
                     ("Segments", RIGHT)])
    for tile in app.tiles:
        images.add_row([str(tile.physical_tile), _address(tile.entry_point), _address(tile.command_address),
                        _address(tile.diagnostic_address), str(len(tile.segments))])
    table(images)

    write("\nSegments:")
    segments = _Table([("Tile", RIGHT), ("Address range", LEFT), ("File size", RIGHT), ("Memory size", RIGHT),
                       ("Blob", RIGHT), ("Blob offset", RIGHT), ("Flags", RIGHT)])
    for tile in app.tiles:
        for s in tile.segments:
            segments.add_row([str(tile.physical_tile), f"{_address(s.address)}..{_address(s.address + s.memory_size)}",
                              str(s.file_size), str(s.memory_size), str(s.blob), str(s.blob_offset),
                              _address(s.flags)])
    table(segments)

    def bindings(kind: str, items: Sequence[Binding]) -> None:
        for binding in items:
            size = _saturated(sum(piece.size for piece in binding.slices))
            shape = ", ".join(str(n) for n in binding.shape)
            write(f"\n{kind} {quoted(binding.name)}: {escaped(binding.dtype, False)} [{shape}], "
                  f"{_counted(len(binding.slices), 'slice')}, {_counted(size, 'byte')}")
            if len(binding.slices) == 0:
                continue
            slices = _Table([("Tile", RIGHT), ("Tile address", RIGHT), ("File offset", RIGHT), ("Size", RIGHT)])
            for piece in binding.slices:
                slices.add_row([str(piece.tile), _address(piece.tile_address), str(piece.file_offset),
                                str(piece.size)])
            table(slices)

    bindings("Input", app.inputs)
    bindings("Output", app.outputs)
    bindings("Weight", app.weights)

    exchange = app.host_exchange
    write("\nHost exchange:")
    write(f"  Startup mark:    {_address(exchange.startup_mark)}")
    write(f"  Command word:    page {exchange.command_page}, offset {exchange.command_offset}")
    order = list(exchange.attach_order)
    if not order:
        write("  Attach order:    (none)")
    for at in range(0, len(order), ATTACH_ORDER_PER_LINE):
        line = order[at:at + ATTACH_ORDER_PER_LINE]
        lead = "  Attach order:    " if at == 0 else "                   "
        more = "," if at + len(line) < len(order) else ""
        write(lead + ", ".join(str(n) for n in line) + more)
    pages = _Table([("Page", RIGHT), ("Size", RIGHT)])
    for page in exchange.pages:
        pages.add_row([str(page.index), str(page.size)])
    write("")
    table(pages)
    for call in exchange.calls:
        write(f"\nHost call {quoted(call.name)}: command {call.command}, {_counted(call.phases, 'phase')}, "
              f"{_counted(len(call.inputs), 'slice')} in, {_counted(len(call.outputs), 'slice')} out")
        if len(call.inputs) == 0 and len(call.outputs) == 0:
            continue
        slices = _Table([("Direction", LEFT), ("Page", RIGHT), ("Page offset", RIGHT), ("File offset", RIGHT),
                         ("Size", RIGHT)])

        def add(direction: str, items: Sequence[HostSlice]) -> None:
            for piece in items:
                slices.add_row([direction, str(piece.page), str(piece.page_offset), str(piece.file_offset),
                                str(piece.size)])

        add("input", call.inputs)
        add("output", call.outputs)
        table(slices)

    write("\nEntry points:")
    entries = _Table([("Name", LEFT), ("Command", RIGHT), ("External syncs", RIGHT)])
    for entry in app.entry_points:
        entries.add_row([quoted(entry.name), str(entry.command), str(entry.external_syncs)])
    table(entries)

    write("\nDevice configuration writes:")
    writes = _Table([("Offset", RIGHT), ("Value", RIGHT)])
    for config in app.device_config_writes:
        writes.add_row([_address(config.offset), f"0x{config.value:08x}"])
    table(writes)


def report(path: str, app: Application, write: Callable[[str], None]) -> None:
    """Writes the report of `app`, read from `path`, one line per call of `write`."""
    _summary(path, app, write)
    _tables(app, write)
