"""python3 -m zel_package info PKG... | verify PKG...

The commands ``info`` and ``verify`` of ``zelpkg`` run from the module: this
is ``zelpkg`` itself, so the output, options and exit statuses are exactly
that tool's. The program is found in ``ZELPKG``, beside the prefix the module
is installed under (``PREFIX/bin/zelpkg``), or on ``PATH``.
"""

from __future__ import annotations

import os
import shutil
import sys
from pathlib import Path
from typing import Optional, Sequence

COMMANDS = ("info", "verify")
EXIT_USAGE = 2


def _zelpkg() -> Optional[str]:
    named = os.environ.get("ZELPKG")
    if named:
        return named
    # PREFIX/lib/python3/dist-packages/zel_package/__main__.py (cmake --install,
    # the Debian package) or PREFIX/lib/python3.11/site-packages/... (pip, where
    # PREFIX/bin holds the zelpkg of the wheel) -> PREFIX/bin/zelpkg
    beside = Path(__file__).resolve().parents[4] / "bin" / "zelpkg"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which("zelpkg")


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = list(sys.argv[1:] if argv is None else argv)
    if not arguments or arguments[0] not in COMMANDS:
        print(f"usage: python3 -m zel_package {{{','.join(COMMANDS)}}} PKG...", file=sys.stderr)
        return EXIT_USAGE
    program = _zelpkg()
    if program is None:
        print("zel_package: zelpkg is not installed (set ZELPKG to its path)", file=sys.stderr)
        return EXIT_USAGE
    sys.stdout.flush()
    os.execv(program, [program, *arguments])
    return EXIT_USAGE  # not reached: execv replaces the process or raises


if __name__ == "__main__":
    sys.exit(main())
