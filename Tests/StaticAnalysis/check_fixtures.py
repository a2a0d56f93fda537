#!/usr/bin/env python3
"""Shows that the static analysis fails on faulty code: runs static_analysis.py over the fixtures,
compiled with the flags the image build gives the module's entry source, and expects exactly the
findings that the fixtures mark with `// finding: CHECK` on the faulty line, and exit status 1."""

import argparse
import json
import re
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
MARKER = re.compile(r"//\s*finding:\s*(?P<check>[A-Za-z0-9_.\-]+)")
REPORTED = re.compile(r"^(?P<file>[^:]+):(?P<line>\d+): (?P<check>[A-Za-z0-9_.,\-]+): ")
# The module source whose compile command the fixtures borrow.
TEMPLATE_SOURCE = "Ras/Driver/NameBuffer/NameBuffer.cpp"
SKIPPED = 77


def marked_findings(fixtures, source_root):
    expected = set()
    for fixture in fixtures:
        for number, text in enumerate(fixture.read_text().splitlines(), start=1):
            for match in MARKER.finditer(text):
                expected.add((str(fixture.relative_to(source_root)), number, match["check"]))
    return expected


def fixture_database(image_database, fixtures, folder):
    """A compile database holding each fixture with the template source's image flags."""
    entries = json.loads((image_database / "compile_commands.json").read_text())
    template = next(e for e in entries if e["file"].endswith(TEMPLATE_SOURCE))
    arguments = template.get("arguments") or shlex.split(template["command"])
    database = []
    for fixture in fixtures:
        fixture_arguments = []
        for argument in arguments:
            if argument.endswith(TEMPLATE_SOURCE):
                argument = str(fixture)
            elif argument.endswith(".obj") or argument.endswith(".o"):
                argument = str(folder / (fixture.stem + ".obj"))
            fixture_arguments.append(argument)
        database.append(
            {"directory": template["directory"], "file": str(fixture), "arguments": fixture_arguments}
        )
    (folder / "compile_commands.json").write_text(json.dumps(database, indent=2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-root", type=Path, required=True)
    parser.add_argument("--image-database", type=Path, required=True)
    parser.add_argument("--skip-missing", action="store_true")
    args = parser.parse_args()
    source_root = args.source_root.resolve()
    if not (args.image_database / "compile_commands.json").is_file():
        print(f"no compile database in {args.image_database} (build the image first)", file=sys.stderr)
        return SKIPPED if args.skip_missing else 2

    fixtures = sorted((HERE / "fixtures").glob("*.cpp"))
    expected = marked_findings(fixtures, source_root)
    with tempfile.TemporaryDirectory() as folder:
        fixture_database(args.image_database, fixtures, Path(folder))
        result = subprocess.run(
            [sys.executable, str(HERE / "static_analysis.py"), "--source-root", str(source_root),
             "--database", folder, "--folder", str((HERE / "fixtures").relative_to(source_root)),
             "--jobs", "2"],
            capture_output=True, text=True, check=False)
    print(result.stdout, end="")
    print(result.stderr, end="", file=sys.stderr)

    reported = set()
    for line in result.stdout.splitlines():
        match = REPORTED.match(line)
        if match:
            for check in match["check"].split(","):
                reported.add((match["file"], int(match["line"]), check))
    failed = False
    if result.returncode != 1:
        print(f"expected exit status 1 (findings), got {result.returncode}", file=sys.stderr)
        failed = True
    for file, line, check in sorted(expected - reported):
        print(f"not reported: {file}:{line}: {check}", file=sys.stderr)
        failed = True
    for file, line, check in sorted(reported - expected):
        print(f"reported but not marked: {file}:{line}: {check}", file=sys.stderr)
        failed = True
    if not failed:
        print(f"{len(expected)} marked findings reported, and no other")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
