#!/usr/bin/env python3
"""Tests of the mutation tool's catalogue reading, its apply and revert, and its verdicts, on a tiny tree."""

import re
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import mutants  # noqa: E402

SOURCE = """// A file of a tiny module tree.
UINTN Mask = Value & 0x7;
if (Count > Limit) {
if (Count > Limit) {
"""

RECORD = """id: PCI-01
file: Library/Tiny.cpp
find: Value & 0x7;
replace: Value & 0x3;
why: a mask one bit short
"""


def write_tree(root: Path) -> None:
    (root / "Library").mkdir(parents=True)
    (root / "Library" / "Tiny.cpp").write_text(SOURCE, encoding="utf-8")


class CatalogueReading(unittest.TestCase):
    def test_reads_records_with_comments_blank_lines_and_an_empty_replacement(self):
        text = "# a comment\n\n" + RECORD + "\n# between\nid: PCI-02\nfile: Library/Tiny.cpp\nline: 3\n" \
            "find: if (Count > Limit) {\nreplace:\nwhy: deleted\n"
        parsed = mutants.parse_catalogue(text)
        self.assertEqual([m.id for m in parsed], ["PCI-01", "PCI-02"])
        self.assertEqual(parsed[0].find, "Value & 0x7;")
        self.assertEqual(parsed[0].record_line, 3)
        self.assertIsNone(parsed[0].line)
        self.assertEqual((parsed[1].line, parsed[1].replace), (3, ""))
        # Inner spaces are part of the text: only the one after the colon separates.
        spaced = mutants.parse_catalogue(RECORD.replace("find: Value", "find:  Value"))
        self.assertEqual(spaced[0].find, " Value & 0x7;")

    def test_refuses_malformed_records(self):
        cases = {
            "no why": (RECORD.replace("why: a mask one bit short\n", ""), "no 'why'"),
            "no replace": (RECORD.replace("replace: Value & 0x3;\n", ""), "no 'replace'"),
            "unknown key": (RECORD + "how: so\n", "expected one of"),
            "line without a colon": (RECORD + "loose words\n", "expected one of"),
            "key twice": (RECORD + "why: again\n", "given twice"),
            "id twice": (RECORD + "\n" + RECORD, "already used at line 1"),
            "id form": (RECORD.replace("PCI-01", "pci1"), "form AREA-NN"),
            "not module code": (RECORD.replace("Library/Tiny.cpp", "Emulator/Core/Board.h"), "not module code"),
            "outside the tree": (RECORD.replace("Library/Tiny.cpp", "Library/../Emulator/X.cpp"),
                                 "not module code"),
            "no change": (RECORD.replace("0x3;", "0x7;"), "changes nothing"),
            "bad line": (RECORD.replace("find:", "line: 0\nfind:"), "not a line number"),
        }
        for name, (text, message) in cases.items():
            with self.subTest(name), self.assertRaises(mutants.CatalogueError) as raised:
                mutants.parse_catalogue(text)
            self.assertIn(message, str(raised.exception), name)


class LocatingAndApplying(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.root = Path(self.directory.name)
        write_tree(self.root)

    def tearDown(self):
        self.directory.cleanup()

    def mutant(self, find, line=None, replace="X"):
        return mutants.Mutant("PCI-01", "Library/Tiny.cpp", find, replace, "why", line)

    def test_the_original_text_must_occur_exactly_once(self):
        self.assertEqual(mutants.check([self.mutant("Value & 0x7;")], self.root), [])
        cases = [
            (self.mutant("Value & 0xF;"), "occurs 0 times"),
            (self.mutant("if (Count > Limit) {"), "occurs 2 times in Library/Tiny.cpp, not once; give the line"),
            (self.mutant("Value & 0x7;", line=3), "occurs 0 times on Library/Tiny.cpp:3, not once (it is on lines 2)"),
            (self.mutant("Value", line=9), "has no line 9"),
            (mutants.Mutant("PCI-01", "Library/Gone.cpp", "x", "y", "why"), "does not exist"),
        ]
        for mutant, message in cases:
            problems = mutants.check([mutant], self.root)
            self.assertEqual(len(problems), 1, message)
            self.assertIn(message, problems[0])

    def test_a_line_hint_picks_one_of_repeated_texts(self):
        applied = mutants.Applied(self.mutant("if (Count > Limit) {", line=4, replace="if (Count >= Limit) {"),
                                  self.root)
        self.assertEqual(applied.mutated.splitlines()[2:4], ["if (Count > Limit) {", "if (Count >= Limit) {"])

    def test_applies_for_the_block_and_restores_the_file_byte_for_byte(self):
        path = self.root / "Library" / "Tiny.cpp"
        path.write_bytes(path.read_bytes().replace(b"\n", b"\r\n", 1))  # a CRLF line too
        before = path.read_bytes()
        with mutants.Applied(self.mutant("Value & 0x7;", replace=""), self.root):
            self.assertIn("UINTN Mask = \n", path.read_text(encoding="utf-8"))
        self.assertEqual(path.read_bytes(), before)
        with self.assertRaises(RuntimeError):
            with mutants.Applied(self.mutant("Value & 0x7;"), self.root):
                raise RuntimeError("a build that breaks off")
        self.assertEqual(path.read_bytes(), before)


PROBE = mutants.Mutant("PROBE-01", "Library/Tiny.cpp", "UINTN Mask", "PADDING UINTN Mask", "layout only")


class FakeSteps:
    """Builds and tests by reading the mutated file: a verdict per text, and a record of each call.

    LayoutTest stands for a test that holds the image's addresses: any change of the file fails it,
    the layout probe's too, unless it is left out.
    """

    def __init__(self, source_root: Path):
        self.original = (source_root / "Library" / "Tiny.cpp").read_text(encoding="utf-8")
        self.trees = set()
        self.contents = []
        self.runs = []

    def configure(self, tree):
        self.trees.add(tree)
        return mutants.StepResult(True, "configured")

    def build(self, tree):
        text = (tree / "Library" / "Tiny.cpp").read_text(encoding="utf-8")
        self.contents.append(text)
        return mutants.StepResult("BROKEN" not in text, "built" if "BROKEN" not in text else "error: BROKEN")

    def test(self, tree, excluded=(), full=False):
        text = (tree / "Library" / "Tiny.cpp").read_text(encoding="utf-8")
        self.runs.append((excluded, full))
        if text != self.original and "LayoutTest" not in excluded:
            return mutants.StepResult(False, "3 - LayoutTest (Failed)", False, ["LayoutTest"])
        if "0x3" in text:
            return mutants.StepResult(False, "1 - MaskTest (Failed)", False, ["MaskTest"])
        if "HANG" in text:
            return mutants.StepResult(False, "2 - LoopTest (Timeout)", True, ["LoopTest"])
        return mutants.StepResult(True, "100% tests passed")


class RunningMutants(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.root = Path(self.directory.name) / "tree"
        write_tree(self.root)
        (self.root / "build" / "host").mkdir(parents=True)
        (self.root / "build" / "host" / "stale.o").write_text("caller's build", encoding="utf-8")
        self.output = Path(self.directory.name) / "out"

    def tearDown(self):
        self.directory.cleanup()

    def catalogue(self):
        text = RECORD + "\n" + "\n".join(
            f"id: PCI-0{n}\nfile: Library/Tiny.cpp\nline: {line}\nfind: {find}\nreplace: {replace}\nwhy: w\n"
            for n, line, find, replace in (
                (2, 3, "Count > Limit", "Count >= Limit"),
                (3, 4, "Count > Limit", "BROKEN"),
                (4, 2, "Mask", "HANG"),
            )
        )
        return mutants.parse_catalogue(text)

    def test_verdicts_summary_and_an_untouched_caller_tree(self):
        before = {p: p.read_bytes() for p in self.root.rglob("*") if p.is_file()}
        steps = FakeSteps(self.root)
        for jobs in (1, 2):
            with self.subTest(jobs=jobs):
                said = []
                outcomes = mutants.run_all(self.catalogue(), self.root, self.output, steps, jobs, True,
                                           say=said.append, probe=PROBE)
                verdicts = {o.mutant.id: o.verdict for o in outcomes}
                self.assertEqual(verdicts, {"PCI-01": mutants.KILLED, "PCI-02": mutants.SURVIVED,
                                            "PCI-03": mutants.INVALID, "PCI-04": mutants.TIMEOUT})
                self.assertIn("baseline: the unmutated tree passes its suite", said)
                self.assertIn("layout probe: 1 tests hold the image's addresses and are left out (see "
                              f"{self.output / 'logs' / 'layout-probe.log'})", said)
                self.assertIn("error: BROKEN", (self.output / "logs" / "PCI-03.log").read_text(encoding="utf-8"))
        # The baseline and the probe run every test, the probe the whole suite; each mutant's run
        # leaves out what the probe failed.
        self.assertEqual(steps.runs[:2], [((), False), ((), True)])
        self.assertEqual({run for run in steps.runs[2:] if run[0] != ()}, {(("LayoutTest",), False)})

        # Each build saw exactly one change: the previous mutant was reverted before the next applied.
        mutated = [text for text in steps.contents if text != SOURCE]
        self.assertEqual(len(mutated), 10)  # four mutants and the probe, twice
        for text in mutated:
            pairs = list(zip(text.splitlines(), SOURCE.splitlines(), strict=True))
            self.assertEqual(sum(mine != original for mine, original in pairs), 1, text)
        # The copies were scratch folders, the build tree was not copied, and they are gone.
        self.assertNotIn(self.root, steps.trees)
        self.assertTrue(all(not tree.exists() for tree in steps.trees))
        self.assertEqual({p: p.read_bytes() for p in self.root.rglob("*") if p.is_file()}, before)

        summary = mutants.summarize(outcomes, "heading")
        self.assertIn("Library/Tiny.cpp       2/3            1", summary)
        self.assertIn("Survivors (1):\n  PCI-02   Library/Tiny.cpp:3: 'Count > Limit' -> 'Count >= Limit'", summary)
        self.assertIn("Invalid: did not build, counted in no total (1):\n  PCI-03", summary)
        self.assertIn("Killed by a timeout (1):\n  PCI-04", summary)

    def test_without_the_probe_a_test_of_addresses_kills_every_mutant_that_builds(self):
        outcomes = mutants.run_all(self.catalogue(), self.root, self.output, FakeSteps(self.root), 1, True,
                                   say=lambda _: None, probe=None)
        self.assertEqual({o.mutant.id: (o.verdict, o.failed_tests) for o in outcomes if o.verdict != mutants.INVALID},
                         {name: (mutants.KILLED, ["LayoutTest"]) for name in ("PCI-01", "PCI-02", "PCI-04")})

    def test_a_tree_that_fails_its_own_suite_stops_the_run(self):
        (self.root / "Library" / "Tiny.cpp").write_text(SOURCE.replace("0x7", "0x3"), encoding="utf-8")
        mutant = mutants.Mutant("PCI-02", "Library/Tiny.cpp", "Count > Limit", "Count >= Limit", "w", 3)
        with self.assertRaisesRegex(RuntimeError, r"fails its own tests \(MaskTest\)"):
            mutants.run_all([mutant], self.root, self.output, FakeSteps(self.root), 1, True, say=lambda _: None)


class ReadingCtest(unittest.TestCase):
    def test_the_failed_list_names_failed_and_timed_out_tests_but_not_skipped_ones(self):
        output = "\n".join([
            "   1/2492 Test #2443: Table/Snapshot.Is/image_Moved  # GetParam() = image Moved (f) ...   Failed",
            "The following tests did not run:",
            "\t373 - PoolPoisoning.AnOverrunIsReported (Skipped)",
            "",
            "The following tests FAILED:",
            "\t2443 - Table/Snapshot.Is/image_Moved  # GetParam() = image Moved --fail AllocatePool (x) (Failed)",
            "\t1403 - HobWalk.Loops (Timeout)",
            "Errors while running CTest",
        ])
        self.assertEqual(mutants.failed_tests(output),
                         [("Table/Snapshot.Is/image_Moved", "Failed"), ("HobWalk.Loops", "Timeout")])

    def test_the_exclusion_takes_a_named_case_with_its_parameter_but_not_a_longer_name(self):
        regex = re.compile(mutants.exclusion("^(source_format)$", ("Table/Snapshot.Is/image_Default", "A.B")))
        excluded = ["source_format", "Table/Snapshot.Is/image_Default  # GetParam() = image Default", "A.B"]
        kept = ["Table/Snapshot.Is/image_DefaultTraced  # GetParam() = image", "AxB", "source_format_x"]
        self.assertEqual([name for name in excluded + kept if regex.search(name)], excluded)
        self.assertEqual(mutants.exclusion("^x$", ()), "^x$")


if __name__ == "__main__":
    unittest.main()
