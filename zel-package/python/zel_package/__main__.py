"""python3 -m zel_package info PKG | verify PKG...

The commands ``info`` and ``verify`` of ``zelpkg``, on the module: the same
output and exit statuses (0 success, 1 a package failed, 2 a wrong command
line); errors go to standard error after ``zel_package: ``.
"""

from __future__ import annotations

import argparse
import errno
import os
import stat
import sys
from typing import Optional, Sequence

from . import Application, PackageError, read
from ._info import report

EXIT_OK = 0
EXIT_FAILED = 1
PROGRAM = "zel_package"


class _Failure(Exception):
    """A package that failed: its line, as zelpkg words it."""


def _read(path: str) -> Application:
    # zelpkg opens the file itself first, so that a file it cannot open (a
    # directory included) is told apart from a package the library refuses.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            if stat.S_ISDIR(os.fstat(fd).st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR))
        finally:
            os.close(fd)
    except OSError as error:
        raise _Failure(f"{path}: cannot open: {os.strerror(error.errno)} (os error {error.errno})") from None
    try:
        return read(path)
    except PackageError as error:
        raise _Failure(f"{path}: {error}") from None


def _output(text: str) -> None:
    sys.stdout.buffer.write(text.encode("utf-8", "surrogateescape") + b"\n")


def _info(path: str) -> int:
    try:
        app = _read(path)
    except _Failure as failure:
        return _fail(str(failure))
    report(path, app, _output)
    return EXIT_OK


def _verify(paths: Sequence[str]) -> int:
    failed = 0
    for path in paths:
        try:
            _read(path)
            _output(f"{path}: ok")
        except _Failure as failure:
            _output(str(failure))
            failed += 1
    if failed:
        return _fail(f"{failed} of {len(paths)} packages failed")
    return EXIT_OK


def _fail(message: str) -> int:
    sys.stdout.flush()
    print(f"{PROGRAM}: {message}", file=sys.stderr)
    return EXIT_FAILED


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m zel_package",
                                     description="Inspect and verify application packages.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    info = commands.add_parser("info", help="print a readable report of a package")
    info.add_argument("package", metavar="PKG")
    verify = commands.add_parser("verify", help="read and verify packages: PATH: ok, or PATH: the error")
    verify.add_argument("packages", metavar="PKG", nargs="+")
    args = parser.parse_args(argv)
    try:
        if args.command == "info":
            return _info(args.package)
        return _verify(args.packages)
    except BrokenPipeError:
        # Quiet when the reader of standard output goes away; what is still
        # buffered goes nowhere rather than into a second error at exit.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_FAILED


if __name__ == "__main__":
    sys.exit(main())
