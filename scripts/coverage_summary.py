#!/usr/bin/env python3
"""The coverage summary of the module's own code, per file, from gcovr's JSON report.

Usage: coverage_summary.py [--by WHAT] REPORT.json SOURCE_ROOT
       coverage_summary.py --totals [--by WHAT] SOURCE_ROOT NAME=REPORT.json...

REPORT.json is gcovr's --json report made with --no-markers, so that it holds every line.
Prints, per file of Ras/, Library/ and FirmwareKit/Library/, the lines and branches the tests
ran (covered/total and %), first over every line gcov counts, then over the reachable ones: less
the lines marked as no scenario's (GCOVR_EXCL_LINE, GCOVR_EXCL_START/STOP in the sources under
SOURCE_ROOT), less the branches marked as no scenario's (GCOVR_EXCL_BR_LINE,
GCOVR_EXCL_BR_START/STOP), and less the arcs of the debug library's macros (a line whose statement
is an ASSERT... or DEBUG form), which have a column of their own. The marked lines and branches
follow, each with the reason its marker gives. docs/coverage.md says how to read it.

With --totals, prints instead one row of the same columns per NAME: the totals of REPORT.json's
module files. WHAT names what ran, in the title (default: the test suite).
"""

import json
import re
import sys
from pathlib import Path

MODULE_FOLDERS = ("Ras/", "Library/", "FirmwareKit/Library/")
MARKER = re.compile(r"GCOVR_EXCL_(LINE|START|STOP)\s*:?\s*(.*?)\s*(\*/)?$")
BRANCH_MARKER = re.compile(r"GCOVR_EXCL_BR_(LINE|START|STOP)\s*:?\s*(.*?)\s*(\*/)?$")
# A statement of the debug library's macros: each carries the arcs of its own switches
# (DebugAssertEnabled, DebugPrintEnabled, DebugPrintLevelEnabled) besides its condition's.
MACRO = re.compile(r"^\s*(ASSERT\w*|DEBUG)\s*\(")


class Figures:
    """Covered and total lines and branches."""

    def __init__(self):
        self.lines = [0, 0]
        self.branches = [0, 0]

    def add_line(self, line, with_branches=True):
        self.lines[1] += 1
        self.lines[0] += line["count"] > 0
        if with_branches:
            self.add_branches(line)

    def add_branches(self, line):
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


def source_lines(source_root, path):
    try:
        return (Path(source_root) / path).read_text().splitlines()
    except OSError:
        return []


def marked_lines(text, marker=MARKER):
    """The lines of `text` the markers of one kind name, each with the reason its marker gives."""
    marked = {}
    opened = None
    for number, line in enumerate(text, start=1):
        found = marker.search(line)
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


def summarise(report, source_root):
    """The per-file rows of `report`'s module files, their totals (every, reachable, macro) and
    the texts of the marked lines and branches."""
    rows = []
    unreachable = []
    untakeable = []
    total_all, total_reachable, total_macro = Figures(), Figures(), Figures()
    for entry in sorted(report["files"], key=lambda entry: entry["file"]):
        path = entry["file"]
        if not path.startswith(MODULE_FOLDERS):
            continue
        every, reachable, macro = Figures(), Figures(), Figures()
        text = source_lines(source_root, path)
        marked = marked_lines(text)
        marked_branches = marked_lines(text, BRANCH_MARKER)
        unreached = {}
        untaken = {}
        for line in entry["lines"]:
            if line.get("gcovr/noncode"):
                continue
            every.add_line(line)
            number = line["line_number"]
            if number in marked:
                unreached.setdefault(marked[number], []).append(number)
                continue
            if number in marked_branches:
                reachable.add_line(line, with_branches=False)
                if line["branches"]:
                    untaken.setdefault(marked_branches[number], []).append(number)
            elif number <= len(text) and MACRO.match(text[number - 1]):
                reachable.add_line(line, with_branches=False)
                macro.add_branches(line)
            else:
                reachable.add_line(line)
        if every.lines[1] == 0:
            continue
        rows.append((path, every, reachable, macro))
        total_all.add(every)
        total_reachable.add(reachable)
        total_macro.add(macro)
        for why, numbers in unreached.items():
            unreachable.append(f"  {path}:{','.join(spans(numbers))}  {why}")
        for why, numbers in untaken.items():
            untakeable.append(f"  {path}:{','.join(spans(numbers))}  {why}")
    return rows, (total_all, total_reachable, total_macro), unreachable, untakeable


def table(rows, width, first):
    """The header and one line per (name, every, reachable, macro) row."""
    header = (f"{first:<{width}}  {'lines':<17}  {'branches':<17}  "
              f"{'reachable lines':<17}  {'reachable branches':<18}  {'macro arcs'}")
    out = [header, "-" * len(header)]
    for name, every, reachable, macro in rows:
        if name == "total":
            out.append("-" * len(header))
        out.append(f"{name:<{width}}  {ratio(every.lines)}  {ratio(every.branches)}  "
                   f"{ratio(reachable.lines)}  {ratio(reachable.branches):<18}  "
                   f"{ratio(macro.branches)}")
    return out


def per_file(argv, by):
    report = json.loads(Path(argv[0]).read_text())
    rows, totals, unreachable, untakeable = summarise(report, argv[1])
    width = max([len(row[0]) for row in rows] + [len("total")])
    out = [f"Coverage of the module's code (Ras/, Library/, FirmwareKit/Library/) by {by}", ""]
    out += table(rows + [("total",) + totals], width, "file")
    out += ["", "Lines no scenario can reach (not in the reachable figures):"]
    out += unreachable or ["  none"]
    out += ["", "Branches no scenario can take (not in the reachable branches):"]
    out += untakeable or ["  none"]
    sys.stdout.write("\n".join(out) + "\n")
    return 0


def per_report(argv, by):
    source_root, named = argv[0], argv[1:]
    rows = []
    for argument in named:
        name, _, path = argument.partition("=")
        if not path:
            sys.stderr.write(__doc__)
            return 2
        _, totals, _, _ = summarise(json.loads(Path(path).read_text()), source_root)
        rows.append((name,) + totals)
    width = max([len(row[0]) for row in rows] + [len("total")])
    out = [f"Coverage of the module's code (Ras/, Library/, FirmwareKit/Library/) by {by}", ""]
    sys.stdout.write("\n".join(out + table(rows, width, "inputs")) + "\n")
    return 0


def main(argv):
    arguments = argv[1:]
    by = "the test suite"
    totals = False
    while arguments and arguments[0].startswith("--"):
        option = arguments.pop(0)
        if option == "--by" and arguments:
            by = arguments.pop(0)
        elif option == "--totals":
            totals = True
        else:
            sys.stderr.write(__doc__)
            return 2
    if totals and len(arguments) >= 2:
        return per_report(arguments, by)
    if not totals and len(arguments) == 2:
        return per_file(arguments, by)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
