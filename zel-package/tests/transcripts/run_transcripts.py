#!/usr/bin/env python3
"""Runs every example that the documents show with its output, as a reader would.

    run_transcripts.py SOURCE_DIR [--list]

with the tools in the environment as the Python tests get them: ZELPKG and
SEGMENT_MAP (ctest sets both). --list prints the examples without running them.

An example is a line `$ COMMAND` in a code block of README.md or docs/*.md
(indented or fenced), or in a no-fill block (.nf to .fi) of a manual page's
section file, zel-package/tools/man/pages/*.roff, followed by the lines it
prints, up to the next `$` line or the end of the block. A command that opens
a here-document (<<'EOF') takes the lines up to its terminator, and a line
ending in a backslash takes the next one.

Each command runs with bash, in one scratch directory for all the documents,
prepared as the documents assume the repository's root after
scripts/run-sample: build/sample.zel packed as run-sample packs it, the sample
model in zel-package/examples/sample/, the schema where `cmake --install`
puts it (PREFIX/share/zel_package/), and the tools' folders first on PATH, as
the README puts them. The documents run in the order a reader takes them:
docs/zelpkg.md first, which makes the packages that the others compare
(sample-2, sample-3, bad.json), then README.md, the other documents and the
manual pages.

What a command prints on standard output and standard error, together as a
terminal shows them, must be the lines shown, trailing blanks aside:
  - a line `...` (`\\&...` in roff) stands for any number of lines, none included;
  - `...` within a line stands for any text within that line (a time, a path).
An example whose last line shown is an error line of a tool (`zelpkg: ...`,
`segment_map: ...`) must fail, with a status other than 0; any other must
succeed: 0, or 1 for `zelpkg diff`, whose 1 says that the packages differ.

A mark on the line before a block, `<!-- transcript: skip: WHY -->` in
markdown or `.\\" transcript: skip: WHY` in roff, keeps its examples from
running (for output that depends on time, the machine or a terminal); the
runner lists them with the reason. `transcript: wrapped` says that the block
breaks long lines to fit the page: its output is compared with every run of
white space, line breaks included, as one space.
"""

from __future__ import annotations

import dataclasses
import difflib
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

TOOL_ERROR = re.compile(r"^(zelpkg|segment_map): ")
MARKDOWN_MARK = re.compile(r"^<!--\s*transcript:\s*(skip|wrapped)(?::\s*(.*?))?\s*-->$")
ROFF_MARK = re.compile(r'^\.\\"\s*transcript:\s*(skip|wrapped)(?::\s*(.*?))?\s*$')
HEREDOC = re.compile(r"<<-?\s*(['\"]?)([A-Za-z_][A-Za-z0-9_]*)\1")
ROFF_ESCAPE = re.compile(r"\\(\(..|f.|.)")
ROFF_CHARACTERS = {"-": "-", "&": "", "e": "\\", "\\": "\\", "(aq": "'", "(dq": '"', " ": " "}
COMMAND_TIMEOUT = 60


@dataclasses.dataclass
class Block:
    path: pathlib.Path
    lines: list[tuple[int, str]]  # each with its line number in the file, counted from 1
    mark: str | None = None
    reason: str = ""


@dataclasses.dataclass
class Example:
    path: pathlib.Path
    line: int
    command: str
    output: list[str]
    mark: str | None
    reason: str


def markdown_blocks(path: pathlib.Path) -> list[Block]:
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    mark: tuple[str, str] | None = None
    i = 0
    while i < len(lines):
        line = lines[i]
        found = MARKDOWN_MARK.match(line.strip())
        if found:
            mark = (found.group(1), found.group(2) or "")
            i += 1
            continue
        if line.startswith("```"):
            end = i + 1
            while end < len(lines) and not lines[end].startswith("```"):
                end += 1
            block = Block(path, [(number + 1, text) for number, text in enumerate(lines[i + 1 : end], start=i + 1)])
            i = end + 1
        elif line.startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            end = i
            # A blank line continues an indented block when an indented line follows it.
            while end < len(lines) and (
                lines[end].startswith("    ")
                or (not lines[end].strip() and end + 1 < len(lines) and lines[end + 1].startswith("    "))
            ):
                end += 1
            block = Block(path, [(number + 1, text[4:]) for number, text in enumerate(lines[i:end], start=i)])
            i = end
        else:
            if line.strip() and mark:
                raise SystemExit(f"{path}:{i + 1}: a transcript mark must come right before a code block")
            i += 1
            continue
        if mark:
            block.mark, block.reason = mark
            mark = None
        blocks.append(block)
    return blocks


def unescape_roff(text: str) -> str:
    def character(found: re.Match[str]) -> str:
        name = found.group(1)
        if name.startswith("f"):
            return ""
        if name not in ROFF_CHARACTERS:
            raise SystemExit(f"unknown roff escape \\{name} in {text!r}")
        return ROFF_CHARACTERS[name]

    return ROFF_ESCAPE.sub(character, text)


def roff_blocks(path: pathlib.Path) -> list[Block]:
    lines = path.read_text(encoding="utf-8").splitlines()
    blocks: list[Block] = []
    mark: tuple[str, str] | None = None
    block: Block | None = None
    for number, line in enumerate(lines, start=1):
        if block is None:
            found = ROFF_MARK.match(line)
            if found:
                mark = (found.group(1), found.group(2) or "")
            elif line == ".nf":
                block = Block(path, [])
                if mark:
                    block.mark, block.reason = mark
                    mark = None
            elif mark and not line.startswith('.\\"'):
                raise SystemExit(f"{path}:{number}: a transcript mark must come right before .nf")
        elif line == ".fi":
            blocks.append(block)
            block = None
        elif not line.startswith("."):  # a request or a comment in the block prints nothing
            block.lines.append((number, unescape_roff(line)))
    return blocks


def examples_of(block: Block) -> list[Example]:
    examples: list[Example] = []
    texts = [text for _, text in block.lines]
    i = 0
    while i < len(texts):
        if not texts[i].startswith("$ "):
            i += 1
            continue
        line = block.lines[i][0]
        command = texts[i][2:]
        i += 1
        heredoc = HEREDOC.search(command)
        if heredoc:
            while i < len(texts) and texts[i] != heredoc.group(2):
                command += "\n" + texts[i]
                i += 1
            command += "\n" + heredoc.group(2)
            i += 1
        else:
            while command.endswith("\\") and i < len(texts):
                command += "\n" + texts[i]
                i += 1
        output = []
        while i < len(texts) and not texts[i].startswith("$ "):
            output.append(texts[i])
            i += 1
        while output and not output[-1].strip():
            output.pop()
        examples.append(Example(block.path, line, command, output, block.mark, block.reason))
    return examples


def documents(source: pathlib.Path) -> list[pathlib.Path]:
    first = [source / "docs/zelpkg.md", source / "README.md"]
    rest = sorted(set((source / "docs").glob("*.md")) - set(first))
    pages = sorted((source / "zel-package/tools/man/pages").glob("*.roff"))
    return first + rest + pages


def all_examples(source: pathlib.Path) -> list[Example]:
    examples: list[Example] = []
    for path in documents(source):
        blocks = roff_blocks(path) if path.suffix == ".roff" else markdown_blocks(path)
        for block in blocks:
            examples += examples_of(block)
    return examples


def output_pattern(shown: list[str], wrapped: bool) -> re.Pattern[str]:
    if wrapped:
        words = " ".join(" ".join(shown).split())
        return re.compile(".*?".join(re.escape(part) for part in words.split("...")), re.DOTALL)
    parts = []
    for line in shown:
        if line.strip() == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            parts.append("[^\n]*".join(re.escape(part) for part in line.rstrip().split("...")) + "\n")
    return re.compile("".join(parts))


def printed_text(output: str, wrapped: bool) -> str:
    if wrapped:
        return " ".join(output.split())
    return "".join(line.rstrip() + "\n" for line in output.splitlines())


def status_fault(example: Example, status: int) -> str | None:
    if example.output and TOOL_ERROR.match(example.output[-1]):
        return None if status != 0 else "exited with 0, but the example shows an error"
    allowed = (0, 1) if example.command.startswith("zelpkg diff ") and "|" not in example.command else (0,)
    return None if status in allowed else f"exited with {status}"


def prepare(scratch: pathlib.Path, source: pathlib.Path) -> dict[str, str]:
    tools = {name: os.environ.get(name.upper()) for name in ("zelpkg", "segment_map")}
    for name, path in tools.items():
        if not path or not os.access(path, os.X_OK):
            raise SystemExit(f"run_transcripts: {name.upper()} must name the built {name} (ctest sets it)")
    sample = scratch / "zel-package/examples"
    sample.mkdir(parents=True)
    (sample / "sample").symlink_to(source / "zel-package/examples/sample")
    (scratch / "build").mkdir()
    schema = scratch / "PREFIX/share/zel_package"
    schema.mkdir(parents=True)
    shutil.copy(source / "zel-package/src/wire/application.capnp", schema)

    environment = dict(os.environ)
    environment["PATH"] = os.pathsep.join(
        [str(pathlib.Path(tools["zelpkg"]).parent), str(pathlib.Path(tools["segment_map"]).parent), environment["PATH"]]
    )
    environment["LC_ALL"] = "C"
    # build/sample.zel as scripts/run-sample packs it: its own command, with zelpkg found on PATH.
    pack = [line for line in (source / "scripts/run-sample").read_text().splitlines() if "-o build/sample.zel" in line]
    if len(pack) != 1:
        raise SystemExit("run_transcripts: no single line of scripts/run-sample writes build/sample.zel")
    made = run(pack[0].replace('"$zelpkg"', "zelpkg"), scratch, environment)
    if made.returncode != 0:
        raise SystemExit(f"run_transcripts: {pack[0]}\n{made.stdout}")
    return environment


def run(command: str, scratch: pathlib.Path, environment: dict[str, str]) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        ["bash", "-c", command],
        cwd=scratch,
        env=environment,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        text=True,
        errors="replace",
        timeout=COMMAND_TIMEOUT,
    )


def main() -> int:
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--list"):
        print("usage: run_transcripts.py SOURCE_DIR [--list]", file=sys.stderr)
        return 2
    source = pathlib.Path(sys.argv[1]).resolve()
    examples = all_examples(source)
    if len(sys.argv) == 3:
        for example in examples:
            print(f"{example.path.relative_to(source)}:{example.line}: {example.mark or 'run'}: $ {example.command}")
        return 0

    failures = 0
    counts: dict[str, int] = {}
    skipped: list[Example] = []
    with tempfile.TemporaryDirectory(prefix="zel-transcripts-") as directory:
        scratch = pathlib.Path(directory)
        environment = prepare(scratch, source)
        for example in examples:
            where = f"{example.path.relative_to(source)}:{example.line}"
            if example.mark == "skip":
                skipped.append(example)
                continue
            counts[str(example.path.relative_to(source))] = counts.get(str(example.path.relative_to(source)), 0) + 1
            wrapped = example.mark == "wrapped"
            try:
                result = run(example.command, scratch, environment)
            except subprocess.TimeoutExpired:
                print(f"{where}: FAILED after {COMMAND_TIMEOUT} s: $ {example.command}")
                failures += 1
                continue
            faults = []
            if not output_pattern(example.output, wrapped).fullmatch(printed_text(result.stdout, wrapped)):
                shown = [line.rstrip() for line in example.output]
                printed = [line.rstrip() for line in result.stdout.splitlines()]
                faults.append(
                    "the output differs (- shown, + printed):\n"
                    + "\n".join(difflib.unified_diff(shown, printed, "shown", "printed", lineterm="", n=2))
                )
            status = status_fault(example, result.returncode)
            if status:
                faults.append(status)
            if faults:
                failures += 1
                print(f"{where}: FAILED: $ {example.command}")
                for fault in faults:
                    print("  " + fault.replace("\n", "\n  "))

    ran = sum(counts.values())
    print(f"{ran} examples run: " + ", ".join(f"{path} {count}" for path, count in counts.items()))
    print(f"{len(skipped)} skipped" + (":" if skipped else ""))
    for example in skipped:
        print(f"  {example.path.relative_to(source)}:{example.line}: {example.reason or 'no reason given'}: "
              f"$ {example.command}")
    if failures:
        print(f"{failures} of {ran} examples failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
