#!/usr/bin/env python3
"""Self-test of sanitizer_reports.py on logs in the form ctest writes them; .ci/run runs it first."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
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

    def test_a_report_file_of_a_child_fails_the_run_though_its_test_passed(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "LastTest.log")
            with open(path, "w", encoding="utf-8") as log:
                log.write("\n".join(entry("Broker.Burst", ["[  PASSED  ] 1 test."])))
            reports = os.path.join(folder, "reports")
            os.mkdir(reports)
            for name, lines in [("vyxBroker-tests.tsan.4711", ["==4711==", *TSAN]), ("py-tests.asan.12", ASAN),
                                ("py-tests.asan.13", LSAN), ("e2e.tsan.14", ["ThreadSanitizer: fork note"])]:
                with open(os.path.join(reports, name), "w", encoding="utf-8") as report:
                    report.write("\n".join(lines) + "\n")
            shown = io.StringIO()
            with contextlib.redirect_stdout(shown), contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(sanitizer_reports.main(["x", path]), 0)
                self.assertEqual(sanitizer_reports.main(["x", path, reports]), 1)
                self.assertEqual(sanitizer_reports.main(["x", path, os.path.join(folder, "missing")]), 2)
            text = shown.getvalue()
            self.assertIn("==== sanitizer report of a process of vyxBroker-tests (vyxBroker-tests.tsan.4711)\n"
                          + "\n".join(TSAN[1:]), text)
            self.assertIn("==== sanitizer report of a process of py-tests (py-tests.asan.13)\n" + LSAN[0], text)
            self.assertIn("3 report files, in 2 tests: py-tests, vyxBroker-tests", text)
            self.assertNotIn("e2e", text)

    def test_the_test_settings_send_a_passing_tests_childs_report_to_the_folder(self):
        """A test of a sanitized build starts a sanitized child, reads its output and ignores its exit status:
        the test passes and ctest's log holds no report, but the report folder does."""
        if not all(shutil.which(tool) for tool in ("cmake", "ctest", "ninja", "c++", "clang++-19")):
            self.skipTest("no build tools here; .ci/run runs this in the build environment")
        # Each sanitizer with the compiler ./dev builds its suite with.
        children = {
            ("address", "clang++-19"): "int main() { int* cell = new int[1]; delete[] cell; return cell[0]; }\n",
            ("thread", "c++"): "#include <thread>\nint shared;\n"
                               "int main() { std::thread t([] { ++shared; }); ++shared; t.join(); return 0; }\n",
        }
        for (sanitizer, compiler), child in children.items():
            with self.subTest(sanitizer), tempfile.TemporaryDirectory() as project:
                cmake = os.path.join(os.path.dirname(HERE), "cmake")
                files = {
                    "CMakeLists.txt": f"""
                        cmake_minimum_required(VERSION 3.25)
                        project(reports CXX)
                        find_package(Threads REQUIRED)
                        include({cmake}/VyxSettings.cmake)
                        include({cmake}/VyxTesting.cmake)
                        add_executable(child child.cpp)
                        target_link_libraries(child PRIVATE Threads::Threads)
                        vyx_add_pytest(child-reader ${{CMAKE_CURRENT_SOURCE_DIR}}/tests)
                        """,
                    "child.cpp": child,
                    "tests/test_child.py": """
                        import os
                        import subprocess

                        def test_reads_the_child_and_ignores_its_status():
                            subprocess.run([os.path.join(os.environ["VYX_TEST_BINARY_DIR"], "child")],
                                           capture_output=True, timeout=60)
                        """,
                }
                for name, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(project, name)), exist_ok=True)
                    with open(os.path.join(project, name), "w", encoding="utf-8") as file:
                        file.write(textwrap.dedent(text))
                build = os.path.join(project, "build")
                for command in (["cmake", "-S", project, "-B", build, "-G", "Ninja", f"-DVYX_SANITIZE={sanitizer}",
                                 f"-DCMAKE_CXX_COMPILER={compiler}"],
                                ["cmake", "--build", build], ["ctest", "--test-dir", build]):
                    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
                reports = os.path.join(build, "Testing", "sanitizer-reports")
                shown = io.StringIO()
                with contextlib.redirect_stdout(shown):
                    self.assertEqual(sanitizer_reports.main(["x", log]), 0)
                    self.assertEqual(sanitizer_reports.main(["x", log, reports]), 1)
                self.assertRegex(shown.getvalue(), r"==== sanitizer report of a process of child-reader "
                                                   r"\(child-reader\.[a-z]+san\.\d+\)\n.*"
                                                   r"(ERROR: AddressSanitizer: heap-use-after-free|"
                                                   r"WARNING: ThreadSanitizer: data race)")


if __name__ == "__main__":
    unittest.main()
