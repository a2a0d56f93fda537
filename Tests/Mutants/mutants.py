#!/usr/bin/env python3
"""Mutation testing of the module: applies each catalogued fault to a scratch copy of the tree.

For every mutant of the catalogue (Tests/Mutants/mutants.txt) the tool applies the change in a
scratch copy of the tree, rebuilds the image and the host tree there (incrementally: the copy's
build trees are reused from mutant to mutant), runs the host suite through ctest and reverts the
change. A mutant is killed when a test fails or times out, survives when the suite passes and is
invalid when it does not build. The caller's worktree and build trees are only read; the summary
(killed/total per file and the survivors) goes to standard output and to build/mutants/.

  mutants.py [--jobs N] [--filter REGEX] [--ctest-args ...]   run the catalogue
  mutants.py --check                                          check the catalogue against the tree
"""

import argparse
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CATALOGUE = ROOT / "Tests" / "Mutants" / "mutants.txt"

KEYS = ("id", "file", "line", "find", "replace", "why")
REQUIRED = ("id", "file", "find", "replace", "why")
ID_FORM = re.compile(r"^[A-Z]+-[0-9]{2,}$")
# Module code only: the emulator and the tests are what measures, not what is measured.
MODULE_FOLDERS = ("Ras/", "Library/", "FirmwareKit/Library/")

# Tests that run no code of the module, or that a mutated tree fails by construction: the format
# check (a replacement need not be formatted), the reproducibility build (two more image builds,
# same code), the static analysis fixtures, and this tool's own tests (the catalogue check fails
# as soon as a mutant's original text is gone).
DEFAULT_EXCLUDE = (
    "^(source_format|image_reproducible|static_analysis_catches_faults|mutants_catalogue|mutants_tool)$"
)

KILLED = "killed"
TIMEOUT = "killed (timeout)"
SURVIVED = "survived"
INVALID = "invalid (build failed)"


class CatalogueError(Exception):
    """A record that is malformed or no longer matches the tree."""


@dataclass(frozen=True)
class Mutant:
    id: str
    file: str
    find: str
    replace: str
    why: str
    line: int | None = None
    record_line: int = 0  # where the record starts in the catalogue, for messages

    def describe(self) -> str:
        where = f"{self.file}:{self.line}" if self.line else self.file
        return f"{where}: '{self.find}' -> '{self.replace}'"


# The layout probe: sixteen no-operations at the start of the image's first function, so that every
# function after it moves and nothing else changes (every build's code stays far from the next page,
# so no section moves). The tests that fail on it hold addresses of the image (a fault's rip, a
# notification's function in the report snapshots) and would "kill" any mutant that changes the
# code's size; they are left out of the mutant runs, and named in the log.
LAYOUT_PROBE = Mutant(
    "PROBE-01",
    "Ras/Driver/NameBuffer/NameBuffer.cpp",
    "Status = gBS->AllocatePool (EfiRuntimeServicesData, NAME_BUFFER_SIZE, &mNameBuffer);",
    '__asm__ volatile (".skip 16, 0x90"); '
    "Status = gBS->AllocatePool (EfiRuntimeServicesData, NAME_BUFFER_SIZE, &mNameBuffer);",
    "not a fault: no-operations that move the image's code",
)


def parse_catalogue(text: str, name: str = "mutants.txt") -> list[Mutant]:
    """Reads records of "key: value" lines apart by blank lines; '#' lines are comments."""
    mutants: list[Mutant] = []
    seen: dict[str, int] = {}
    record: dict[str, str] = {}
    start = 0

    def finish() -> None:
        if not record:
            return
        where = f"{name}:{start}"
        for key in REQUIRED:
            if key not in record:
                raise CatalogueError(f"{where}: the record has no '{key}'")
        mutant_id = record["id"]
        if not ID_FORM.match(mutant_id):
            raise CatalogueError(f"{where}: id '{mutant_id}' is not of the form AREA-NN")
        if mutant_id in seen:
            raise CatalogueError(f"{where}: id {mutant_id} is already used at line {seen[mutant_id]}")
        if not record["file"].startswith(MODULE_FOLDERS) or ".." in Path(record["file"]).parts:
            raise CatalogueError(f"{where}: {mutant_id}: '{record['file']}' is not module code")
        if not record["find"]:
            raise CatalogueError(f"{where}: {mutant_id}: the original text is empty")
        if record["find"] == record["replace"]:
            raise CatalogueError(f"{where}: {mutant_id}: the replacement changes nothing")
        if not record["why"]:
            raise CatalogueError(f"{where}: {mutant_id}: 'why' is empty")
        line = None
        if "line" in record:
            if not record["line"].isdigit() or int(record["line"]) == 0:
                raise CatalogueError(f"{where}: {mutant_id}: line '{record['line']}' is not a line number")
            line = int(record["line"])
        seen[mutant_id] = start
        mutants.append(
            Mutant(mutant_id, record["file"], record["find"], record["replace"], record["why"], line, start)
        )

    for number, raw in enumerate(text.splitlines(), start=1):
        if raw.startswith("#"):
            continue
        if raw.strip() == "":
            finish()
            record = {}
            continue
        key, colon, value = raw.partition(":")
        if not colon or key not in KEYS:
            raise CatalogueError(f"{name}:{number}: expected one of {', '.join(KEYS)} and a colon: '{raw}'")
        if key in record:
            raise CatalogueError(f"{name}:{number}: '{key}' given twice in one record")
        if not record:
            start = number
        # One space after the colon separates; the rest of the line, inner spaces included, is the value.
        record[key] = value[1:] if value.startswith(" ") else value
        record[key] = record[key].rstrip()
    finish()
    return mutants


def locate(mutant: Mutant, root: Path) -> tuple[str, int]:
    """The file's text and the offset of the one occurrence of the original text."""
    path = root / mutant.file
    if not path.is_file():
        raise CatalogueError(f"{mutant.id}: {mutant.file} does not exist")
    text = path.read_text(encoding="utf-8")
    if mutant.line is None:
        count = text.count(mutant.find)
        if count != 1:
            raise CatalogueError(
                f"{mutant.id}: '{mutant.find}' occurs {count} times in {mutant.file}, not once"
                + ("; give the line it is on" if count > 1 else "")
            )
        return text, text.index(mutant.find)
    lines = text.splitlines(keepends=True)
    if mutant.line > len(lines):
        raise CatalogueError(f"{mutant.id}: {mutant.file} has no line {mutant.line}")
    count = lines[mutant.line - 1].count(mutant.find)
    if count != 1:
        elsewhere = [n for n, content in enumerate(lines, start=1) if mutant.find in content]
        raise CatalogueError(
            f"{mutant.id}: '{mutant.find}' occurs {count} times on {mutant.file}:{mutant.line}, not once"
            + (f" (it is on lines {', '.join(map(str, elsewhere))})" if elsewhere else "")
        )
    offset = sum(len(content) for content in lines[: mutant.line - 1])
    return text, offset + lines[mutant.line - 1].index(mutant.find)


def check(mutants: list[Mutant], root: Path) -> list[str]:
    """Every problem of the catalogue against the tree at root, one line each."""
    problems = []
    for mutant in mutants:
        try:
            locate(mutant, root)
        except CatalogueError as error:
            problems.append(f"{CATALOGUE.name}:{mutant.record_line}: {error}")
    return problems


class Applied:
    """The mutant applied to a file for the time of a with block; the original text comes back after."""

    def __init__(self, mutant: Mutant, root: Path):
        self.path = root / mutant.file
        text, offset = locate(mutant, root)
        self.original = self.path.read_bytes()
        self.mutated = text[:offset] + mutant.replace + text[offset + len(mutant.find) :]

    def __enter__(self) -> "Applied":
        # A fresh timestamp on every write, so that an incremental build sees the change both ways.
        self.path.write_text(self.mutated, encoding="utf-8")
        return self

    def __exit__(self, *exc) -> None:
        self.path.write_bytes(self.original)


def source_files(root: Path) -> list[Path]:
    """The tree's files as git knows them (tracked and untracked, ignored ones left out: build/)."""
    try:
        listing = subprocess.run(
            ["git", "-C", str(root), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            check=True, capture_output=True,
        ).stdout
        return [Path(os.fsdecode(name)) for name in listing.split(b"\0") if name]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for folder, folders, names in os.walk(root):
            folders[:] = [name for name in folders if name not in ("build", ".git")]
            files += [Path(folder, name).relative_to(root) for name in names]
        return files


def copy_tree(root: Path, destination: Path) -> None:
    for relative in source_files(root):
        source = root / relative
        if not source.exists() and not source.is_symlink():
            continue  # deleted in the worktree but not yet in git's index
        target = destination / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target, follow_symlinks=False)


@dataclass
class StepResult:
    ok: bool
    log: str
    timed_out: bool = False
    failed_tests: list[str] = field(default_factory=list)


def run_logged(command: list[str], cwd: Path, timeout: float | None) -> tuple[int | None, str]:
    """Runs a command in its own process group; on timeout the whole group is ended. None: timed out."""
    process = subprocess.Popen(
        command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True
    )
    try:
        output, _ = process.communicate(timeout=timeout)
        return process.returncode, output
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        output, _ = process.communicate()
        return None, output


FAILED_TEST = re.compile(r"^\s*\d+ - (?P<name>\S+).*\((?P<why>[^()]*)\)\s*$")


def failed_tests(output: str) -> list[tuple[str, str]]:
    """The tests of ctest's closing "FAILED" list (not those it skipped), with why each failed."""
    failed = []
    listing = False
    for line in output.splitlines():
        if line.startswith("The following tests"):
            listing = line.startswith("The following tests FAILED")
        elif listing and (match := FAILED_TEST.match(line)):
            failed.append((match.group("name"), match.group("why")))
        elif listing and line.strip():
            listing = False
    return failed


def exclusion(default: str, names: tuple[str, ...]) -> str:
    """ctest's -E regex: the default and the named tests, whose ctest names may go on after a space
    ("  # GetParam() = ..." of a parameterised case)."""
    if not names:
        return default
    return default + "|^(" + "|".join(re.escape(name) for name in names) + ")( |$)"


class CMakeSteps:
    """Builds the image and the host tree of a copy and runs its host suite through ctest."""

    def __init__(self, args: argparse.Namespace):
        self.args = args

    def configure(self, tree: Path) -> StepResult:
        log = ""
        for command in (
            ["cmake", "--preset", "image"],
            ["cmake", "--preset", "host", "-DNAMEBUFFER_REQUIRE_IMAGE=ON"],
        ):
            status, output = run_logged(command, tree, None)
            log += output
            if status != 0:
                return StepResult(False, log)
        return StepResult(True, log)

    def build(self, tree: Path) -> StepResult:
        log = ""
        for preset in ("image", "host"):
            command = ["cmake", "--build", "--preset", preset, "-j", str(self.args.build_jobs)]
            status, output = run_logged(command, tree, None)
            log += output
            if status != 0:
                return StepResult(False, log)
        return StepResult(True, log)

    def test(self, tree: Path, excluded: tuple[str, ...] = (), full: bool = False) -> StepResult:
        exclude = exclusion(self.args.exclude, excluded)
        command = [
            "ctest", "--test-dir", "build/host", "-j", str(self.args.ctest_jobs), "--timeout",
            str(self.args.test_timeout), "--output-on-failure", "-E", exclude,
        ]
        if not (full or self.args.full):
            command.append("--stop-on-failure")
        command += self.args.ctest_args
        status, output = run_logged(command, tree, self.args.suite_timeout)
        failed = failed_tests(output)
        timed_out = status is None or any(why == "Timeout" for _, why in failed)
        return StepResult(status == 0, output, timed_out, [name for name, _ in failed])


@dataclass
class Outcome:
    mutant: Mutant
    verdict: str
    seconds: float
    failed_tests: list[str]


def run_mutant(mutant: Mutant, tree: Path, steps, logs: Path, excluded: tuple[str, ...] = ()) -> Outcome:
    started = time.monotonic()
    log_path = logs / f"{mutant.id}.log"
    with Applied(mutant, tree):
        built = steps.build(tree)
        if not built.ok:
            verdict, tested = INVALID, None
        else:
            tested = steps.test(tree, excluded)
            verdict = SURVIVED if tested.ok else (TIMEOUT if tested.timed_out else KILLED)
    log_path.write_text(
        f"{mutant.id}: {mutant.describe()}\n{mutant.why}\nverdict: {verdict}\n\n--- build\n{built.log}"
        + (f"\n--- tests\n{tested.log}" if tested else ""),
        encoding="utf-8",
    )
    return Outcome(mutant, verdict, time.monotonic() - started, tested.failed_tests if tested else [])


def summarize(outcomes: list[Outcome], heading: str) -> str:
    files: dict[str, list[Outcome]] = {}
    for outcome in outcomes:
        files.setdefault(outcome.mutant.file, []).append(outcome)

    def counts(group: list[Outcome]) -> tuple[int, int, int]:
        killed = sum(o.verdict in (KILLED, TIMEOUT) for o in group)
        survived = sum(o.verdict == SURVIVED for o in group)
        return killed, killed + survived, len(group) - killed - survived

    width = max([len("all")] + [len(name) for name in files])
    lines = [heading, "", f"{'file':<{width}}  killed/total  invalid"]
    for name, group in files.items():
        killed, total, invalid = counts(group)
        lines.append(f"{name:<{width}}  {killed:>6}/{total:<5}  {invalid:>7}")
    killed, total, invalid = counts(outcomes)
    lines.append(f"{'all':<{width}}  {killed:>6}/{total:<5}  {invalid:>7}")

    def listing(title: str, verdicts: tuple[str, ...]) -> None:
        chosen = [o for o in outcomes if o.verdict in verdicts]
        lines.extend(["", f"{title} ({len(chosen)}):"])
        for o in chosen:
            lines.append(f"  {o.mutant.id:<8} {o.mutant.describe()}")
            lines.append(f"  {'':<8} {o.mutant.why}")
        if not chosen:
            lines.append("  none")

    listing("Survivors", (SURVIVED,))
    listing("Invalid: did not build, counted in no total", (INVALID,))
    listing("Killed by a timeout", (TIMEOUT,))
    return "\n".join(lines) + "\n"


def run_all(mutants: list[Mutant], root: Path, output: Path, steps, jobs: int, baseline: bool,
            keep_scratch: bool = False, say=print, probe: Mutant | None = LAYOUT_PROBE) -> list[Outcome]:
    """Runs the mutants on `jobs` scratch copies of root, each with its own build trees."""
    logs = output / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    scratch = Path(tempfile.mkdtemp(prefix="namebuffer-mutants."))
    trees = [scratch / f"tree{index}" for index in range(max(1, jobs))]
    work: queue.Queue = queue.Queue()
    for mutant in mutants:
        work.put(mutant)
    outcomes: dict[str, Outcome] = {}
    failures: list[str] = []
    lock = threading.Lock()

    def in_parallel(task) -> None:
        threads = [threading.Thread(target=task, args=(index,)) for index in range(len(trees))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    def set_up(index: int) -> None:
        copy_tree(root, trees[index])
        for step, name in ((steps.configure, "configure"), (steps.build, "build")):
            result = step(trees[index])
            if not result.ok:
                (logs / f"setup{index}.log").write_text(result.log, encoding="utf-8")
                failures.append(f"the unmutated copy failed to {name}: see {logs / f'setup{index}.log'}")
                return

    def measure(index: int) -> None:
        while not failures:
            try:
                mutant = work.get_nowait()
            except queue.Empty:
                return
            outcome = run_mutant(mutant, trees[index], steps, logs, excluded)
            with lock:
                outcomes[mutant.id] = outcome
                first = f"; first failure {outcome.failed_tests[0]}" if outcome.failed_tests else ""
                say(f"[{len(outcomes):>3}/{len(mutants)}] {mutant.id:<8} {outcome.verdict:<22} "
                    f"{outcome.seconds:6.1f} s{first}")

    excluded: tuple[str, ...] = ()
    try:
        in_parallel(set_up)
        if not failures and baseline:
            result = steps.test(trees[0])
            (logs / "baseline.log").write_text(result.log, encoding="utf-8")
            if not result.ok:
                failures.append("the unmutated tree fails its own tests (" + ", ".join(result.failed_tests[:5])
                                + f"): see {logs / 'baseline.log'}")
            else:
                say("baseline: the unmutated tree passes its suite")
        if not failures and probe is not None:
            with Applied(probe, trees[0]):
                built = steps.build(trees[0])
                result = steps.test(trees[0], full=True) if built.ok else built
            (logs / "layout-probe.log").write_text(
                f"{probe.describe()}\n\nLeft out of the mutant runs:\n" + "".join(f"  {name}\n" for name in
                                                                                result.failed_tests)
                + f"\n--- build\n{built.log}\n--- tests\n{result.log}", encoding="utf-8")
            if not built.ok:
                failures.append(f"the layout probe did not build: see {logs / 'layout-probe.log'}")
            excluded = tuple(result.failed_tests)
            say(f"layout probe: {len(excluded)} tests hold the image's addresses and are left out"
                + (f" (see {logs / 'layout-probe.log'})" if excluded else ""))
        if not failures:
            in_parallel(measure)
    finally:
        if keep_scratch:
            say(f"scratch copies kept in {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        raise RuntimeError(failures[0])
    return [outcomes[m.id] for m in mutants if m.id in outcomes]


def revision(root: Path) -> str:
    try:
        described = subprocess.run(["git", "-C", str(root), "describe", "--always", "--dirty"],
                                   check=True, capture_output=True, text=True).stdout.strip()
        return f" at {described}"
    except (OSError, subprocess.CalledProcessError):
        return ""


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true",
                        help="only check that every record is well-formed and its original text found once")
    parser.add_argument("--list", action="store_true", help="list the mutants the filter selects and stop")
    parser.add_argument("--source-root", type=Path, default=ROOT, help="the tree to measure (default: this one)")
    parser.add_argument("--catalogue", type=Path, default=None, help="default: Tests/Mutants/mutants.txt")
    parser.add_argument("--filter", default="", help="run only mutants whose id or file matches REGEX")
    parser.add_argument("--jobs", type=int, default=1,
                        help="mutants at a time, each in a scratch copy with build trees of its own (default 1)")
    parser.add_argument("--build-jobs", type=int, default=4, help="parallel build jobs per copy (default 4)")
    parser.add_argument("--ctest-jobs", type=int, default=8, help="parallel tests per copy (default 8)")
    parser.add_argument("--test-timeout", type=int, default=60,
                        help="ctest --timeout: seconds for a test without a timeout of its own (default 60)")
    parser.add_argument("--suite-timeout", type=int, default=900,
                        help="seconds for one suite run before it is ended and the mutant counted killed")
    parser.add_argument("--exclude", default=DEFAULT_EXCLUDE, help="ctest -E REGEX of tests not run")
    parser.add_argument("--full", action="store_true",
                        help="run the whole suite on each mutant instead of stopping at the first failure")
    parser.add_argument("--no-baseline", dest="baseline", action="store_false",
                        help="skip the run of the unmutated suite that shows it passes first")
    parser.add_argument("--no-layout-probe", dest="layout_probe", action="store_false",
                        help="keep the tests that hold the image's addresses (any change of code size fails them)")
    parser.add_argument("--keep-scratch", action="store_true", help="leave the scratch copies for a look")
    parser.add_argument("--output", type=Path, default=None, help="default: build/mutants of the source root")
    parser.add_argument("--ctest-args", nargs=argparse.REMAINDER, default=[],
                        help="everything after it goes to ctest (for example -R Pci)")
    args = parser.parse_args(argv)

    root = args.source_root.resolve()
    catalogue = args.catalogue or root / "Tests" / "Mutants" / "mutants.txt"
    try:
        mutants = parse_catalogue(catalogue.read_text(encoding="utf-8"), catalogue.name)
    except (OSError, CatalogueError) as error:
        print(f"mutants: {error}", file=sys.stderr)
        return 2
    problems = check(mutants + [LAYOUT_PROBE], root)
    if problems:
        print("\n".join(f"mutants: {problem}" for problem in problems), file=sys.stderr)
        print(f"mutants: {len(problems)} of {len(mutants)} records do not match the tree: update them",
              file=sys.stderr)
        return 1
    if args.check:
        print(f"mutants: {len(mutants)} records, each found exactly once")
        return 0

    pattern = re.compile(args.filter)
    chosen = [m for m in mutants if pattern.search(m.id) or pattern.search(m.file)]
    if args.list or not chosen:
        for mutant in chosen:
            print(f"{mutant.id:<8} {mutant.describe()}")
        if not chosen:
            print(f"mutants: no mutant matches '{args.filter}'", file=sys.stderr)
        return 0 if chosen else 2

    output = (args.output or root / "build" / "mutants").resolve()
    started = time.monotonic()
    measured = revision(root)  # before the copy is made, so that it names what the copy holds
    print(f"mutants: {len(chosen)} of {len(mutants)} mutants, {args.jobs} at a time; logs in {output / 'logs'}")
    try:
        outcomes = run_all(chosen, root, output, CMakeSteps(args), args.jobs, args.baseline, args.keep_scratch,
                           probe=LAYOUT_PROBE if args.layout_probe else None)
    except RuntimeError as error:
        print(f"mutants: {error}", file=sys.stderr)
        return 2
    heading = (f"Mutants of {root}{measured}: {len(outcomes)} run"
               + (f" (filter '{args.filter}')" if args.filter else "")
               + f" in {(time.monotonic() - started) / 60:.1f} min")
    summary = summarize(outcomes, heading)
    (output / "summary.txt").write_text(summary, encoding="utf-8")
    print("\n" + summary, end="")
    print(f"(also in {output / 'summary.txt'})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
