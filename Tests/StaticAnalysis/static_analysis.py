#!/usr/bin/env python3
"""Runs clang-tidy, the clang static analyzer among its checks, over the module's sources.

Every source under the given folders is checked with each compile command a database holds for
it (the image build compiles some sources once per module variant, with other settings). The
databases are read in order and a later one adds only sources the earlier ones lack: the image
build is the module as shipped, and the host build adds the kit's host halves, which the image
never holds. Each finding is printed once as FILE:LINE: CHECK: MESSAGE, relative to the source
root; the exit status is 0 with no finding, 1 with any, and 2 when the analysis could not run.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

FINDING = re.compile(
    r"^(?P<file>[^\s:][^:]*):(?P<line>\d+):(?P<column>\d+): (?:warning|error): "
    r"(?P<message>.*) \[(?P<checks>[A-Za-z0-9_.,\-]+)\]$"
)
ANALYSIS_UNAVAILABLE = 2
# ctest's code for a skipped test: the database is missing and the tree does not require it.
SKIPPED = 77


@dataclass(frozen=True, order=True)
class Finding:
    file: str
    line: int
    check: str
    message: str

    def __str__(self):
        return f"{self.file}:{self.line}: {self.check}: {self.message}"


def find_clang_tidy(requested):
    for name in [requested] if requested else ["clang-tidy", "clang-tidy-14"]:
        path = shutil.which(name)
        if path:
            return path
    return None


def sources_to_check(source_root, databases, folders):
    """(source, database folder) for each source under the folders, from the first database
    that compiles it."""
    chosen = {}
    for database in databases:
        entries = json.loads((database / "compile_commands.json").read_text())
        for entry in entries:
            source = Path(entry["directory"], entry["file"]).resolve()
            try:
                relative = source.relative_to(source_root)
            except ValueError:
                continue
            inside = any(relative.is_relative_to(folder) for folder in folders)
            if inside and source not in chosen:
                chosen[source] = database
    return sorted(chosen.items())


def parse_findings(output, source_root):
    findings = set()
    for line in output.splitlines():
        match = FINDING.match(line)
        if not match:
            continue
        path = Path(match["file"]).resolve()
        try:
            path = path.relative_to(source_root)
        except ValueError:
            pass
        checks = [c for c in match["checks"].split(",") if c != "-warnings-as-errors"]
        findings.add(Finding(str(path), int(match["line"]), ",".join(checks), match["message"]))
    return findings


def analyse(clang_tidy, config, source_root, source, database):
    command = [clang_tidy, "--quiet", f"--config-file={config}", "-p", str(database), str(source)]
    result = subprocess.run(command, capture_output=True, text=True, check=False)
    findings = parse_findings(result.stdout + result.stderr, source_root)
    # A run that fails without naming a finding did not analyse the file (a crash, a bad flag).
    failure = None
    if result.returncode != 0 and not findings:
        failure = f"clang-tidy failed on {source} (exit status {result.returncode}):\n{result.stderr}"
    return findings, failure


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-root", type=Path, required=True)
    parser.add_argument("--database", type=Path, action="append", required=True,
                        help="a build folder holding compile_commands.json; repeat in order")
    parser.add_argument("--folder", action="append", default=[],
                        help="a folder of the source root to check (default: the module's)")
    parser.add_argument("--config", type=Path, help="default: SOURCE_ROOT/.clang-tidy")
    parser.add_argument("--clang-tidy", help="the clang-tidy program (default: found on PATH)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--skip-missing", action="store_true",
                        help=f"exit {SKIPPED} (skipped) when a database is missing")
    args = parser.parse_args()

    source_root = args.source_root.resolve()
    folders = [Path(f) for f in args.folder or ["Ras", "Library", "FirmwareKit"]]
    config = (args.config or source_root / ".clang-tidy").resolve()
    databases = args.database
    for database in databases:
        if not (database / "compile_commands.json").is_file():
            print(f"no compile database in {database} (configure that tree first)", file=sys.stderr)
            return SKIPPED if args.skip_missing else ANALYSIS_UNAVAILABLE
    clang_tidy = find_clang_tidy(args.clang_tidy)
    if not clang_tidy:
        print("clang-tidy is not installed", file=sys.stderr)
        return ANALYSIS_UNAVAILABLE

    sources = sources_to_check(source_root, databases, folders)
    if not sources:
        print(f"no source under {[str(f) for f in folders]} in the databases", file=sys.stderr)
        return ANALYSIS_UNAVAILABLE

    findings = set()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = [pool.submit(analyse, clang_tidy, config, source_root, s, d) for s, d in sources]
        for run in runs:
            found, failure = run.result()
            findings |= found
            if failure:
                failures.append(failure)

    for finding in sorted(findings):
        print(finding)
    for failure in failures:
        print(failure, file=sys.stderr)
    if failures:
        return ANALYSIS_UNAVAILABLE
    if findings:
        print(f"{len(findings)} findings in {len(sources)} sources", file=sys.stderr)
        return 1
    print(f"{len(sources)} sources checked against {config.name}: no findings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
