#!/usr/bin/env python3
"""Finds sanitizer reports in a ctest log (Testing/Temporary/LastTest.log) and in the run's report folder.

ctest's log keeps the whole output of every try of every test, passed ones included: a report in a try
that failed and was then retried, or in a test whose exit status did not show it, is found there. The
tests' sanitized processes, and every process they start, write their AddressSanitizer, LeakSanitizer,
UndefinedBehaviorSanitizer and ThreadSanitizer reports into files of the report folder
(Testing/sanitizer-reports, named <test>.<sanitizer>.<process id>): there is the report of a child whose
output its test read itself, whatever became of the test. (A build by GCC leaves UndefinedBehaviorSanitizer's
findings on the process's standard error, and they end it.) Prints each report with the test it came from;
exit status 1 when there is one, 2 when the log or the folder cannot be read.

    sanitizer_reports.py build/asan/Testing/Temporary/LastTest.log [build/asan/Testing/sanitizer-reports]
"""

import os
import re
import sys

# The first line of an AddressSanitizer, LeakSanitizer or ThreadSanitizer report, and of each
# UndefinedBehaviorSanitizer finding ("file:line:col: runtime error: ...").
REPORT = re.compile(r"(ERROR|WARNING|FATAL): (Address|Leak|Thread|UndefinedBehavior)Sanitizer\b"
                    r"|\bruntime error: "
                    r"|SUMMARY: (Address|Leak|Thread|UndefinedBehavior)Sanitizer\b")
TEST_START = re.compile(r"^\d+/\d+ Test: (.*)$")
TEST_END = re.compile(r'^".*" end time: ')
SHOWN_LINES = 120  # of each try's output, from its first report on


def tries(lines):
    """(test name, result line, output lines) of each test try in the log, in order."""
    name, output, result, in_output = None, [], "", False
    for line in lines:
        started = TEST_START.match(line)
        if started:
            if name is not None:  # a try whose end the log lacks
                yield name, result, output
            name, output, result, in_output = started.group(1), [], "", False
        elif name is None:
            continue
        elif in_output:
            if line == "<end of output>":
                in_output = False
            elif output or not line.startswith("-" * 20):
                output.append(line)
        elif line == "Output:":
            in_output = True
        elif line.startswith("Test ") and line.endswith("."):
            result = line
        elif TEST_END.match(line):
            yield name, result, output
            name = None
    if name is not None:
        yield name, result, output


def reports(lines):
    """(test name, result line, report lines) of each test try whose output holds a sanitizer report."""
    for name, result, output in tries(lines):
        first = next((i for i, line in enumerate(output) if REPORT.search(line)), None)
        if first is not None:
            yield name, result, output[first:first + SHOWN_LINES]


REPORT_FILE = re.compile(r"^(.*)\.[a-z]+san\.\d+$")


def folder_reports(folder):
    """(test name, file name, report lines) of each file of the report folder that holds a report."""
    for file_name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, file_name), encoding="utf-8", errors="replace") as report:
            lines = report.read().splitlines()
        first = next((i for i, line in enumerate(lines) if REPORT.search(line)), None)
        if first is not None:
            named = REPORT_FILE.match(file_name)
            yield named.group(1) if named else file_name, file_name, lines[first:first + SHOWN_LINES]


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        with open(argv[1], encoding="utf-8", errors="replace") as log:
            lines = log.read().splitlines()
        in_files = list(folder_reports(argv[2])) if len(argv) == 3 else []
    except OSError as error:
        print(f"sanitizer reports: cannot read the test log or the report folder: {error}", file=sys.stderr)
        return 2
    found = list(reports(lines))
    for name, result, shown in found:
        print(f"==== sanitizer report in {name} ({result or 'no result'})")
        print("\n".join(shown))
    for name, file_name, shown in in_files:
        print(f"==== sanitizer report of a process of {name} ({file_name})")
        print("\n".join(shown))
    if found or in_files:
        names = sorted({name for name, _, _ in found + in_files})
        print(f"sanitizer reports: {len(found)} test tries with a report, {len(in_files)} report files, "
              f"in {len(names)} tests: " + ", ".join(names))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
