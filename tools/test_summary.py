#!/usr/bin/env python3
"""One summary line per test stage, and a total, from the stages' JUnit XML.

    python3 tools/test_summary.py [--root DIR] STAGE...

Each STAGE is KIND:NAME=VALUE:
  ctest:NAME=FILE     the file of `ctest --output-junit FILE`
  pytest:NAME=FILE    the file of `pytest --junitxml=FILE`
  result:NAME=passed | failed | skipped:<message>
                      a stage that is one check of its own
  notrun:NAME=<why>   a stage that did not run (counted as one failure)

Prints, for each stage,

  NAME: P passed, F failed, S skipped (n1 reason1, n2 reason2, ...)

then `total: ...` in the same form; the reasons are those the tests print
when they skip (GoogleTest's GTEST_SKIP message, the output of a test that
ends with ctest's skip status 77, pytest's skip reason), grouped into a
small fixed set of categories (REASONS below); a message that fits none is
shown as `other: <message>`.  Failed tests are listed by name before the
summary.  Exit status 1 when any stage has a failure, a missing or
unreadable file, or did not run; else 0.

ctest counts as failures the tests it could not start ("Not Run": a missing
executable or required file) and as skips those it skipped by SKIP_RETURN_CODE
or SKIP_REGULAR_EXPRESSION, and the disabled ones; this does the same.
Python standard library only.
"""
import os
import re
import sys
import xml.etree.ElementTree as ET
from collections import Counter

ROOT = None  # repository root, for showing paths relative to it


def show_path(path):
    """The data folder as the user knows it: relative to the repository when
    it is near it (../shared/data/flow), else as given."""
    path = path.rstrip(";,.")
    if ROOT is None or not os.path.isabs(path):
        return path
    rel = os.path.relpath(os.path.normpath(path), ROOT)
    return rel if rel.count("..") <= 1 else os.path.normpath(path)


# (pattern, label) in order; the first whose pattern is found in the skip
# message names the reason.  Labels may use the pattern's groups.
REASONS = [
    (re.compile(r"no data folder(?: at)? (\S+)"), lambda m: "no data folder at " + show_path(m.group(1))),
    (re.compile(r"this CPU cannot run the \S+ path|not a code path this CPU runs"),
     lambda m: "code path not on this CPU"),
    (re.compile(r"running as root|run as root"), lambda m: "root"),
    (re.compile(r"sanitizers?\b"), lambda m: "sanitizer build"),
    (re.compile(r"\bno ([\w.+-]+) command"), lambda m: "no %s command" % m.group(1)),
    (re.compile(r"could not import '([\w.]+)'|\((\w+)\) is not installed"),
     lambda m: "Python module %s not installed" % (m.group(1) or m.group(2))),
    (re.compile(r"\b([A-Z][A-Z0-9_]+) is not set"), lambda m: "%s not set" % m.group(1)),
]


def reason_of(message):
    flat = " ".join(message.split())  # a message may run over several lines
    for pattern, label in REASONS:
        m = pattern.search(flat)
        if m:
            return label(m)
    first = next((line.strip() for line in message.splitlines() if line.strip()), "no message")
    if len(first) > 100:
        first = first[:97] + "..."
    return "other: " + first


def gtest_skip_message(output):
    """The text of GTEST_SKIP() << ...: the lines between `file:line: Skipped`
    and `[  SKIPPED ]`; None when the output has no such block."""
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            text = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                text.append(follow)
            return "\n".join(text)
    return None


def script_skip_message(output):
    """What a test that ended with the skip status printed: its lines that
    say why (those with "skip" in them, and what follows "skipped:"), else
    all of it."""
    lines = [line for line in output.splitlines() if line.strip()]
    for i, line in enumerate(lines):
        if "skipped:" in line:  # the reason follows on the next lines
            return "\n".join([line] + lines[i + 1:])
    said = [line for line in lines if "skip" in line.lower()]
    return "\n".join(said or lines)


class Stage:
    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failed = []  # names
        self.skipped = Counter()  # reason -> count
        self.problem = None  # why the stage's result could not be read

    def add_skip(self, message):
        self.skipped[reason_of(message)] += 1


def read_xml(stage, path):
    try:
        return ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        stage.problem = "no result file %s (%s)" % (path, e.__class__.__name__)
        return None


def read_ctest(name, path):
    stage = Stage(name)
    root = read_xml(stage, path)
    if root is None:
        return stage
    for case in root.iter("testcase"):
        test = case.get("name", "?")
        status = case.get("status", "")
        out = case.findtext("system-out") or ""
        skipped = case.find("skipped")
        if status == "run":
            stage.passed += 1
        elif status == "disabled":
            stage.skipped["disabled"] += 1
        elif status == "notrun" and skipped is not None and (
                skipped.get("message", "").startswith("SKIP_")):
            message = gtest_skip_message(out)
            stage.add_skip(message if message is not None else script_skip_message(out))
        else:  # fail, timeout, or not started (missing executable, required file)
            why = ""
            if status == "notrun" and skipped is not None:
                why = " (not run: %s)" % skipped.get("message", "")
            stage.failed.append(test.split("  # GetParam()")[0] + why)
    return stage


def read_pytest(name, path):
    stage = Stage(name)
    root = read_xml(stage, path)
    if root is None:
        return stage
    for case in root.iter("testcase"):
        test = "%s::%s" % (case.get("classname", ""), case.get("name", "?"))
        if case.find("failure") is not None or case.find("error") is not None:
            stage.failed.append(test)
            continue
        skipped = case.find("skipped")
        if skipped is None:
            stage.passed += 1
        elif skipped.get("type") == "pytest.xfail":
            stage.skipped["expected to fail (xfail)"] += 1
        else:
            message = skipped.get("message", "")
            if message in ("", "collection skipped"):  # the reason is in the text
                message = skipped.text or message
            stage.add_skip(message)
    return stage


def counts(passed, failed, skipped):
    line = "%d passed, %d failed, %d skipped" % (passed, failed, sum(skipped.values()))
    if skipped:
        ordered = sorted(skipped.items(), key=lambda kv: (-kv[1], kv[0]))
        line += " (" + ", ".join("%d %s" % (n, reason) for reason, n in ordered) + ")"
    return line


def main(argv):
    global ROOT
    args = argv[1:]
    if len(args) >= 2 and args[0] == "--root":
        ROOT = os.path.abspath(args[1])
        args = args[2:]
    if not args:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    stages = []
    for classic in args:
        kind, _, rest = classic.partition(":")
        name, eq, value = rest.partition("=")
        if not eq or not name:
            print("test_summary.py: not KIND:NAME=VALUE: %s" % classic, file=sys.stderr)
            return 2
        if kind == "ctest":
            stage = read_ctest(name, value)
        elif kind == "pytest":
            stage = read_pytest(name, value)
        elif kind == "result":
            stage = Stage(name)
            if value == "passed":
                stage.passed = 1
            elif value.startswith("skipped:"):
                stage.add_skip(value[len("skipped:"):])
            else:
                stage.failed.append(name)
        elif kind == "notrun":
            stage = Stage(name)
            stage.problem = "not run: " + value
        else:
            print("test_summary.py: unknown kind %s in %s" % (kind, classic), file=sys.stderr)
            return 2
        stages.append(stage)

    for stage in stages:
        for test in stage.failed:
            print("test.sh: FAILED in %s: %s" % (stage.name, test))
    print("test.sh: summary")
    total_passed = total_failed = 0
    total_skipped = Counter()
    status = 0
    for stage in stages:
        if stage.problem:
            print("%s: %s" % (stage.name, stage.problem))
            total_failed += 1
            status = 1
            continue
        print("%s: %s" % (stage.name, counts(stage.passed, len(stage.failed), stage.skipped)))
        total_passed += stage.passed
        total_failed += len(stage.failed)
        total_skipped.update(stage.skipped)
        if stage.failed:
            status = 1
    print("total: %s" % counts(total_passed, total_failed, total_skipped))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
