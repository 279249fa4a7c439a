#!/usr/bin/env python3
"""tools/test_summary.py, the closing summary of tools/test.sh: the JUnit
files of a real ctest run (a small project made here, with the ways a test
passes, fails, skips or does not start) and of pytest, read into one line
per stage and a total.  Standard library only; run by ctest as
tools/test_summary (CMAKE_COMMAND and CTEST_COMMAND in the environment).

    python3 tests/test_test_summary.py
"""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
SCRIPT = REPO / "tools" / "test_summary.py"
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CTEST = os.environ.get("CTEST_COMMAND", "ctest")


def summary(*stages, root=None):
    args = [sys.executable, str(SCRIPT)]
    if root is not None:
        args += ["--root", str(root)]
    r = subprocess.run(args + list(stages), capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


# One ctest test per way a test can end, and what the summary makes of it.
# (name, shell command, properties)
GTEST_SKIP_OUTPUT = (
    "printf '[ RUN      ] S.T\\n../x.cpp:9: Skipped\\n%s\\n[  SKIPPED ] S.T (0 ms)\\n'")
CTEST_CASES = [
    ("passes", "true", ""),
    ("gtest_cpu", GTEST_SKIP_OUTPUT % "this CPU cannot run the avx512 path",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("gtest_cpu2", GTEST_SKIP_OUTPUT % "this CPU cannot run the avx2 path",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("gtest_data", GTEST_SKIP_OUTPUT % "no data folder at @ROOT@/../shared/data/flow",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("gtest_root", GTEST_SKIP_OUTPUT % "running as root, which may write into read-only folders",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("gtest_odd", GTEST_SKIP_OUTPUT % "the moon is full",
     'SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]"'),
    ("status77_data",
     "echo 'check.sh: skipped: no data folder at @ROOT@/../shared/data/flow'; exit 77",
     "SKIP_RETURN_CODE 77"),
    ("status77_cpu",
     "echo 'check.sh: skipped:'; echo 'PMFLOW_SIMD=avx512 is not a code path this CPU runs'; "
     "exit 77", "SKIP_RETURN_CODE 77"),
    ("status77_qemu", "echo 'check.sh: skipped: no qemu-x86_64 command (package qemu-user)'; exit 77",
     "SKIP_RETURN_CODE 77"),
    ("fails", "echo boom; exit 1", ""),
    ("fails_with_77_unset", "exit 77", ""),  # 77 is a failure where it is not the skip status
    ("disabled", "true", "DISABLED ON"),
]


class CtestSummary(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pmflow_summary_")
        root = Path(cls.tmp.name) / "repo"
        src = root / "project"
        src.mkdir(parents=True)
        lines = ["cmake_minimum_required(VERSION 3.21)", "project(t NONE)", "enable_testing()"]
        for name, command, properties in CTEST_CASES:
            command = command.replace("@ROOT@", str(root)).replace('"', '\\"')
            lines.append('add_test(NAME %s COMMAND bash -c "%s")' % (name, command))
            if properties:
                lines.append("set_tests_properties(%s PROPERTIES %s)" % (name, properties))
        lines.append("add_test(NAME no_program COMMAND %s/no/such/program)" % root)
        (src / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
        build = root / "build"
        subprocess.run([CMAKE, "-S", str(src), "-B", str(build)], check=True,
                       capture_output=True)
        cls.xml = build / "ctest.xml"
        r = subprocess.run([CTEST, "--output-junit", str(cls.xml)], cwd=build,
                           capture_output=True, text=True)
        assert r.returncode != 0, "ctest should report the failures: " + r.stdout
        cls.root = root

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_counts_and_grouped_reasons(self):
        status, out, err = summary("ctest:ctest=%s" % self.xml, root=self.root)
        self.assertEqual(1, status, out + err)
        lines = out.splitlines()
        self.assertEqual([
            "test.sh: FAILED in ctest: fails",
            "test.sh: FAILED in ctest: fails_with_77_unset",
            "test.sh: FAILED in ctest: no_program (not run: Unable to find executable)",
            "test.sh: summary",
            "ctest: 1 passed, 3 failed, 9 skipped (3 code path not on this CPU, "
            "2 no data folder at ../shared/data/flow, 1 disabled, "
            "1 no qemu-x86_64 command, 1 other: the moon is full, 1 root)",
            "total: 1 passed, 3 failed, 9 skipped (3 code path not on this CPU, "
            "2 no data folder at ../shared/data/flow, 1 disabled, "
            "1 no qemu-x86_64 command, 1 other: the moon is full, 1 root)",
        ], lines)

    def test_stages_add_up_and_a_missing_file_fails(self):
        status, out, _ = summary("ctest:ctest=%s" % self.xml, "ctest:again=%s" % self.xml,
                                 "ctest:lost=%s" % (self.root / "none.xml"), root=self.root)
        self.assertEqual(1, status)
        lines = out.splitlines()
        self.assertTrue(lines[-2].startswith("lost: no result file "), lines[-2])
        self.assertTrue(lines[-1].startswith("total: 2 passed, 7 failed, 18 skipped (6 code path"),
                        lines[-1])


PYTEST_XML = textwrap.dedent("""\
    <?xml version="1.0" encoding="utf-8"?><testsuites name="pytest tests"><testsuite name="pytest"
    errors="1" failures="1" skipped="5" tests="9"><testcase classname="" name="test_b"
    time="0.000"><skipped message="collection skipped">('/r/test_b.py', 2, "Skipped: could not
    import 'distributed': No module named 'distributed'")</skipped></testcase><testcase
    classname="test_a" name="test_ok" time="0.000" /><testcase classname="test_a"
    name="test_ok2" time="0.000" /><testcase classname="test_a" name="test_data"
    time="0.000"><skipped type="pytest.skip" message="no data folder /elsewhere/flow">/r/test_a.py:3:
    no data folder /elsewhere/flow</skipped></testcase><testcase classname="test_a" name="test_cv"
    time="0.000"><skipped type="pytest.skip" message="OpenCV (cv2) is not installed">/r/test_a.py:4:
    OpenCV (cv2) is not installed</skipped></testcase><testcase classname="test_a"
    name="test_env" time="0.000"><skipped type="pytest.skip" message="PMFLOW_VIDEO_BIN is not set">x
    </skipped></testcase><testcase classname="test_a" name="test_fail" time="0.000"><failure
    message="assert 0">E assert 0</failure></testcase><testcase classname="test_a" name="test_xf"
    time="0.000"><skipped type="pytest.xfail" message="known" /></testcase><testcase
    classname="test_a" name="test_err" time="0.000"><error message="failed on setup">E
    RuntimeError</error></testcase></testsuite></testsuites>
    """)


class PytestSummary(unittest.TestCase):
    def test_reasons_and_failures(self):
        with tempfile.TemporaryDirectory(prefix="pmflow_summary_") as tmp:
            xml = Path(tmp) / "pytest.xml"
            xml.write_text(PYTEST_XML)
            status, out, err = summary("pytest:pytest=%s" % xml, root=tmp)
        self.assertEqual(1, status, out + err)
        self.assertEqual([
            "test.sh: FAILED in pytest: test_a::test_fail",
            "test.sh: FAILED in pytest: test_a::test_err",
            "test.sh: summary",
            "pytest: 2 passed, 2 failed, 5 skipped (1 PMFLOW_VIDEO_BIN not set, "
            "1 Python module cv2 not installed, 1 Python module distributed not installed, "
            "1 expected to fail (xfail), 1 no data folder at /elsewhere/flow)",
        ], out.splitlines()[:4])


class OneCheckStages(unittest.TestCase):
    def test_passed_skipped_and_not_run(self):
        status, out, _ = summary("result:whole run=passed",
                                 "result:other run=skipped:no data folder at /d/flow")
        self.assertEqual(0, status, out)
        self.assertEqual(["test.sh: summary", "whole run: 1 passed, 0 failed, 0 skipped",
                          "other run: 0 passed, 0 failed, 1 skipped (1 no data folder at /d/flow)",
                          "total: 1 passed, 0 failed, 1 skipped (1 no data folder at /d/flow)"],
                         out.splitlines())
        status, out, _ = summary("result:whole run=passed", "notrun:pytest=no package")
        self.assertEqual(1, status, out)
        self.assertIn("pytest: not run: no package", out.splitlines())
        status, out, _ = summary("result:whole run=failed")
        self.assertEqual(1, status, out)
        self.assertIn("whole run: 0 passed, 1 failed, 0 skipped", out.splitlines())

    def test_bad_arguments(self):
        self.assertEqual(2, summary()[0])
        self.assertEqual(2, summary("ctest-no-equals")[0])
        self.assertEqual(2, summary("junit:x=y")[0])


if __name__ == "__main__":
    unittest.main()
