#!/usr/bin/env python3
"""Self-test of sanitizer_reports.py on logs in the form ctest writes them; .ci/run runs it first."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sanitizer_reports  # noqa: E402


def entry(name, output, result="Test Passed.", ended=True):
    """One try of a test as it stands in Testing/Temporary/LastTest.log."""
    rule = "-" * 58
    lines = [f"1/9 Testing: {name}", f"1/9 Test: {name}", f'Command: "/bin/{name}"', "Directory: /src/build",
             f'"{name}" start time: Dec 15 00:37 UTC', "Output:", rule, *output, "<end of output>",
             "Test time =   0.04 sec", rule, result]
    if ended:
        lines += [f'"{name}" end time: Dec 15 00:37 UTC', f'"{name}" time elapsed: 00:00:00', rule, ""]
    return lines


TSAN = ["==================", "WARNING: ThreadSanitizer: data race (pid=4711)", "  Write of size 4 at 0x7b04",
        "SUMMARY: ThreadSanitizer: data race Ring.cpp:12 in Write", "=================="]
ASAN = ["=================================================================",
        "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x602000000011", "    #0 0x4 in main",
        "==12==ABORTING"]
UBSAN = ["/src/x.cpp:3:5: runtime error: signed integer overflow: 2147483647 + 1"]
LSAN = ["==13==ERROR: LeakSanitizer: detected memory leaks"]


class SanitizerReports(unittest.TestCase):
    def test_finds_every_report_in_any_try_and_only_those(self):
        start = "Start testing: Dec 15 00:37 UTC"
        cases = [
            # (what, log lines, expected (test, first report line) pairs)
            ("clean log", [start, *entry("Ring.Write", ["[  PASSED  ] 1 test."])], []),
            ("report in a failed try that passed when retried",
             [start, *entry("Ring.Race", ["first", *TSAN], "Test Failed."), *entry("Ring.Race", ["ok"])],
             [("Ring.Race", TSAN[1])]),
            ("reports in passed tests",
             [start, *entry("A.Ub", UBSAN), *entry("B.Asan", ["x", *ASAN]), *entry("C.Leak", LSAN)],
             [("A.Ub", UBSAN[0]), ("B.Asan", ASAN[1]), ("C.Leak", LSAN[0])]),
            ("a report after the output of another test", [start, *entry("D.Ok", ["fine"]),
                                                           *entry("E.Cut", TSAN, "", ended=False)],
             [("E.Cut", TSAN[1])]),
            ("report-like text outside a test's output", [start, "WARNING: ThreadSanitizer: outside",
                                                          *entry("F.Ok", ["AddressSanitizer is on"])], []),
        ]
        for what, lines, expected in cases:
            found = [(name, shown[0]) for name, _, shown in sanitizer_reports.reports(lines)]
            self.assertEqual(found, expected, what)

    def test_exit_status_and_what_is_shown(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "LastTest.log")
            with open(path, "w", encoding="utf-8") as log:
                log.write("\n".join(entry("Ring.Race", ["first", *TSAN], "Test Failed.") + entry("Ring.Race", ["ok"])))
            shown = io.StringIO()
            with contextlib.redirect_stdout(shown), contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(sanitizer_reports.main(["x", path]), 1)
                self.assertEqual(sanitizer_reports.main(["x", os.path.join(folder, "missing.log")]), 2)
                with open(path, "w", encoding="utf-8") as log:
                    log.write("\n".join(entry("Ring.Write", ["ok"])))
                self.assertEqual(sanitizer_reports.main(["x", path]), 0)
            self.assertIn("==== sanitizer report in Ring.Race (Test Failed.)\n" + "\n".join(TSAN[1:]), shown.getvalue())


if __name__ == "__main__":
    unittest.main()
