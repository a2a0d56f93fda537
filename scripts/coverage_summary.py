#!/usr/bin/env python3
"""The coverage summary of the module's own code, per file, from gcovr's JSON report.

Usage: coverage_summary.py REPORT.json SOURCE_ROOT

REPORT.json is gcovr's --json report made with --no-markers, so that it holds every line.
Prints, per file of Ras/, Library/ and FirmwareKit/Library/, the lines and branches the tests
ran (covered/total and %), first over every line gcov counts, then over the reachable ones: less
the lines marked as no scenario's (GCOVR_EXCL_LINE, GCOVR_EXCL_START/STOP in the sources under
SOURCE_ROOT), which follow, each with the reason its marker gives. docs/coverage.md says how to
read it.
"""

import json
import re
import sys
from pathlib import Path

MODULE_FOLDERS = ("Ras/", "Library/", "FirmwareKit/Library/")
MARKER = re.compile(r"GCOVR_EXCL_(LINE|START|STOP)\s*:?\s*(.*?)\s*(\*/)?$")


class Figures:
    """Covered and total lines and branches."""

    def __init__(self):
        self.lines = [0, 0]
        self.branches = [0, 0]

    def add_line(self, line):
        self.lines[1] += 1
        self.lines[0] += line["count"] > 0
        for branch in line["branches"]:
            self.branches[1] += 1
            self.branches[0] += branch["count"] > 0

    def add(self, other):
        for mine, theirs in ((self.lines, other.lines), (self.branches, other.branches)):
            mine[0] += theirs[0]
            mine[1] += theirs[1]


def ratio(pair):
    covered, total = pair
    percent = f"{100.0 * covered / total:5.1f} %" if total else "    - "
    return f"{covered:4}/{total:<4} {percent}"


def marked_lines(source_root, path):
    """The lines of `path` its markers name, each with the reason its marker gives."""
    try:
        text = (Path(source_root) / path).read_text().splitlines()
    except OSError:
        return {}
    marked = {}
    opened = None
    for number, line in enumerate(text, start=1):
        found = MARKER.search(line)
        kind, why = (found.group(1), found.group(2)) if found else (None, "")
        if kind == "LINE":
            marked[number] = why
        elif kind == "START":
            opened = why
        if opened is not None:
            marked[number] = opened
        if kind == "STOP":
            opened = None
    return marked


def spans(numbers):
    """Runs of consecutive numbers as "first-last" (or "first") texts."""
    runs = []
    for number in sorted(numbers):
        if runs and number == runs[-1][1] + 1:
            runs[-1][1] = number
        else:
            runs.append([number, number])
    return [f"{first}" if first == last else f"{first}-{last}" for first, last in runs]


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    report = json.loads(Path(argv[1]).read_text())
    rows = []
    unreachable = []
    total_all, total_reachable = Figures(), Figures()
    for entry in sorted(report["files"], key=lambda entry: entry["file"]):
        path = entry["file"]
        if not path.startswith(MODULE_FOLDERS):
            continue
        every, reachable = Figures(), Figures()
        marked = marked_lines(argv[2], path)
        unreached = {}
        for line in entry["lines"]:
            if line.get("gcovr/noncode"):
                continue
            every.add_line(line)
            number = line["line_number"]
            if number in marked:
                unreached.setdefault(marked[number], []).append(number)
            else:
                reachable.add_line(line)
        if every.lines[1] == 0:
            continue
        rows.append((path, every, reachable))
        total_all.add(every)
        total_reachable.add(reachable)
        for why, numbers in unreached.items():
            unreachable.append(f"  {path}:{','.join(spans(numbers))}  {why}")

    width = max([len(row[0]) for row in rows] + [len("total")])
    header = (f"{'file':<{width}}  {'lines':<17}  {'branches':<17}  "
              f"{'reachable lines':<17}  {'reachable branches'}")
    out = ["Coverage of the module's code (Ras/, Library/, FirmwareKit/Library/) by the test suite",
           "", header, "-" * len(header)]
    for path, every, reachable in rows + [("total", total_all, total_reachable)]:
        if path == "total":
            out.append("-" * len(header))
        out.append(f"{path:<{width}}  {ratio(every.lines)}  {ratio(every.branches)}  "
                   f"{ratio(reachable.lines)}  {ratio(reachable.branches)}")
    out += ["", "Lines no scenario can reach (not in the reachable figures):"]
    out += unreachable or ["  none"]
    text = "\n".join(out) + "\n"
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
