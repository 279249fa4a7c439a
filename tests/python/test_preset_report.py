"""tools/preset_report.py: its scoring, its noisy copies, its goals, and a
run against a stand-in pmflow command (one preset that works, one that the
command refuses), directly and through tools/accuracy_report.sh."""

from __future__ import annotations

import importlib.util
import json
import math
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import REPO, write_png

SCRIPT = REPO / "tools" / "preset_report.py"
_spec = importlib.util.spec_from_file_location("preset_report", SCRIPT)
report = importlib.util.module_from_spec(_spec)
sys.modules["preset_report"] = report  # its dataclasses look their module up
_spec.loader.exec_module(report)

UNKNOWN = 1666666752.0  # what the data's gt.flo files hold where the truth is unknown


def field(h, w, u, v):
    f = np.empty((h, w, 2), np.float32)
    f[..., 0], f[..., 1] = u, v
    return f


def write_flo(path: Path, flow: np.ndarray) -> None:
    h, w, _ = flow.shape
    path.write_bytes(b"PIEH" + struct.pack("<ii", w, h) + flow.astype("<f4").tobytes())


# --- scoring -----------------------------------------------------------------

def _truth_with_holes():
    t = field(2, 3, 3.0, 4.0)
    t[0, 0] = (UNKNOWN, 0.0)     # |u| above 1e9
    t[0, 1] = (0.0, -UNKNOWN)    # |v| above 1e9
    t[0, 2] = (np.nan, 1.0)      # NaN
    return t


@pytest.mark.parametrize("name, estimate, truth, expected", [
    # Zero motion against (3, 4) on the three known pixels: 5 each; the
    # unknown pixels, whatever the estimate there, do not count.
    ("unknown truth is not scored", field(2, 3, 0.0, 0.0), _truth_with_holes(), 5.0),
    ("exact on known pixels", field(2, 3, 3.0, 4.0), _truth_with_holes(), 0.0),
    # An unknown estimate is zero motion: errors 5, 5 and 0 over three pixels.
    ("unknown estimate is zero motion",
     np.array([[[UNKNOWN, 0], [np.nan, 0], [3, 4]]], np.float32),
     field(1, 3, 3.0, 4.0), 10.0 / 3),
    ("at 1e9 the truth is still known",
     field(1, 1, 0.0, 0.0), np.array([[[1e9, 0]]], np.float32), 1e9),
])
def test_end_point_error(name, estimate, truth, expected):
    assert report.end_point_error(estimate, truth) == pytest.approx(expected, rel=1e-12), name


def test_end_point_error_of_a_truth_without_known_pixel_is_nan():
    assert math.isnan(report.end_point_error(field(1, 2, 0, 0), field(1, 2, UNKNOWN, 0)))


def test_end_point_error_refuses_sizes_that_differ():
    with pytest.raises(report.Failure, match="3 x 2.*2 x 3"):
        report.end_point_error(field(2, 3, 0, 0), field(3, 2, 0, 0))


@pytest.mark.parametrize("data, reason", [
    (b"PIEX" + struct.pack("<ii", 1, 1) + bytes(8), "bad tag"),
    (b"PIEH" + struct.pack("<ii", 2, 1) + bytes(8), "does not match"),
    (b"PIEH" + struct.pack("<ii", 0, 1), "does not match"),
    (b"PIEH", "shorter"),
])
def test_read_flo_refuses_malformed_files(tmp_path, data, reason):
    (tmp_path / "f.flo").write_bytes(data)
    with pytest.raises(report.Failure, match=reason):
        report.read_flo(tmp_path / "f.flo")


# --- noisy copies ------------------------------------------------------------

def test_copy_zero_is_the_stored_frames():
    a = np.arange(24, dtype=np.uint8).reshape(4, 6)
    b = a[::-1].copy()
    n1, n2 = report.noisy_pair(a, b, 0, "set/case")
    assert np.array_equal(n1, a) and np.array_equal(n2, b)


def test_noisy_copies_are_plus_minus_one_clipped_independent_and_repeatable():
    grey = np.full((40, 50), 128, np.uint8)
    colour = np.zeros((40, 50, 3), np.uint8)
    colour[:, 25:] = 255
    for frame in (grey, colour):
        n1, n2 = report.noisy_pair(frame, frame, 1, "set/case")
        for n in (n1, n2):
            assert n.dtype == np.uint8 and n.shape == frame.shape
            step = n.astype(int) - frame.astype(int)
            assert set(np.unique(step)) <= {-1, 0, 1}
        # Every step occurs on the grey frame; 0 and 255 are clipped, not wrapped.
        if frame is grey:
            assert set(np.unique(n1.astype(int) - 128)) == {-1, 0, 1}
        else:
            assert set(np.unique(n1[:, :25])) == {0, 1}
            assert set(np.unique(n1[:, 25:])) == {254, 255}
        # The two frames get their own noise, and the same copy is the same
        # bytes on every call (so every method sees the same frames).
        assert not np.array_equal(n1, n2)
        again = report.noisy_pair(frame, frame, 1, "set/case")
        assert np.array_equal(again[0], n1) and np.array_equal(again[1], n2)
        # Another copy, or another pair, gets other noise.
        assert not np.array_equal(report.noisy_pair(frame, frame, 2, "set/case")[0], n1)
        assert not np.array_equal(report.noisy_pair(frame, frame, 1, "set/other")[0], n1)


# --- pmflow's time line --------------------------------------------------------

def test_kwpf_line_is_read_among_others():
    out = "Loading images (a.png, b.png)...\nRunning time (KWPF) is: 0.12345 Seconds.\n"
    assert report.parse_kwpf(out) == pytest.approx(0.12345)


@pytest.mark.parametrize("out", ["Loading images (a.png, b.png)...\n",
                                 "Running time (KWPF) is:  Seconds.\n"])
def test_output_without_kwpf_time_fails(out):
    with pytest.raises(report.Failure, match="Running time"):
        report.parse_kwpf(out)


# --- goals -------------------------------------------------------------------

TARGETS = {"a": 1.0, "b": 10.0}


def figures(acc=(0.8, 8.0), classic=(0.9, 9.0), dis=(0.95, 9.5), cpu_ratio=2.0,
            pairs=((0.5, 0.5), (0.6, 0.6))):
    """Datasets a and b, the preset `acc` against classic and DIS medium, and
    two pairs (acc, classic) of dataset a."""
    datasets = {d: {"pmflow acc": {"epe_mean": acc[i]}, "pmflow classic": {"epe_mean": classic[i]},
                    "DIS medium": {"epe_mean": dis[i]}} for i, d in enumerate("ab")}
    overall = {"pmflow acc": {"cpu_vs_baseline": cpu_ratio}}
    per_pair = {f"a/{k}": {"pmflow acc": {"epe_mean": x}, "pmflow classic": {"epe_mean": y}}
                for k, (x, y) in enumerate(pairs)}
    return datasets, overall, per_pair


@pytest.mark.parametrize("name, inputs, missed, not_measured", [
    ("every goal holds", figures(), [], []),
    ("above the target", figures(acc=(1.0, 8.0), classic=(1.2, 9.0), dis=(1.3, 9.5)), ["a:"], []),
    ("not below classic", figures(acc=(0.8, 9.0)), ["b:"], []),
    ("not below DIS medium", figures(acc=(0.8, 8.0), dis=(0.7, 9.5)), ["a:"], []),
    ("too slow", figures(cpu_ratio=3.01), ["CPU"], []),
    ("at the CPU bound", figures(cpu_ratio=3.0), [], []),
    ("one pair 12 % worse", figures(pairs=((0.5, 0.5), (0.672, 0.6))), ["pair"], []),
    ("one pair 10 % worse", figures(pairs=((0.5, 0.5), (0.66, 0.6))), [], []),
    ("no DIS medium", figures(dis=(None, None)), [], ["a:", "b:"]),
    ("no time", figures(cpu_ratio=None), [], ["CPU"]),
])
def test_goals(name, inputs, missed, not_measured):
    datasets, overall, per_pair = inputs
    for d in datasets.values():
        for m, v in list(d.items()):
            if v["epe_mean"] is None:
                del d[m]
    result = report.judge("acc", "classic", datasets, overall, per_pair, TARGETS, 3.0, 1.10)
    state = {c["goal"]: c["holds"] for c in result["checks"]}
    assert len(state) == len(TARGETS) + 2
    for goal, holds in state.items():
        expected = (None if any(goal.startswith(k) or k in goal for k in not_measured)
                    else not any(goal.startswith(k) or k in goal for k in missed))
        assert holds is expected, f"{name}: {goal}"
    assert result["all_hold"] is (None if not_measured else not missed), name


def test_goals_name_the_worst_pair():
    datasets, overall, per_pair = figures(pairs=((0.5, 0.4), (0.9, 0.6), (1.0, 0.9)))
    result = report.judge("acc", "classic", datasets, overall, per_pair, TARGETS, 3.0, 1.10)
    worst = result["checks"][-1]
    assert worst["pair"] == "a/1" and worst["value"] == pytest.approx(1.5)
    assert worst["holds"] is False


# --- a whole run against a stand-in command ------------------------------------

FAKE_PMFLOW = """#!/bin/bash
# Stand-in for pmflow: knows no --preset; zero motion for a 6 x 4 frame.
if [[ "$1" == --preset* ]]; then echo "Usage:"; echo "*.exe img1 img2 flo_output flow_color"; exit 2; fi
[[ -f "$1" && -f "$2" ]] || exit 1
echo "$1" >> "$(dirname "$0")/frames.log"
{ printf 'PIEH'; printf '\\x06\\x00\\x00\\x00\\x04\\x00\\x00\\x00'; head -c 192 /dev/zero; } > "$3"
printf 'P' > "$4"
echo "Loading images ($1, $2)..."
echo "Running time (KWPF) is: 0.25 Seconds."
"""


@pytest.fixture
def stand_in(tmp_path):
    build = tmp_path / "build"
    build.mkdir()
    (build / "pmflow").write_text(FAKE_PMFLOW)
    (build / "pmflow").chmod(0o755)
    data = tmp_path / "data"
    frame = np.zeros((4, 6, 3), np.uint8)
    for case, (u, v) in (("one", (3.0, 4.0)), ("two", (6.0, 8.0))):
        folder = data / "set" / case
        folder.mkdir(parents=True)
        write_png(folder / "frame1.png", frame)
        write_png(folder / "frame2.png", frame)
        write_flo(folder / "gt.flo", field(4, 6, u, v))
    (data / "set" / "no_truth").mkdir()  # not a pair: skipped
    return build, data, tmp_path / "out"


def check_run(result, build: Path, out: Path):
    # accurate is refused on its first run and not run again; classic's zero
    # motion is 5 and 10 px off.  Status 1: a run failed.
    assert result.returncode == 1, result.stderr
    assert "pmflow accurate failed on its first run; not run again" in result.stderr
    text = (out / "report.md").read_text()
    assert text == result.stdout.rstrip("\n") + "\n"
    assert "| set | one | 5.000 | – |" in text
    assert "| set | two | 10.000 | – |" in text
    assert "| set | 2 | 7.500 | – |" in text
    assert "- set/one copy 0, pmflow accurate: status 2 (wrong command line" in text
    results = json.loads((out / "results.json").read_text())
    assert [(r["case"], r["method"], r["error"] is None) for r in results["runs"]] == [
        ("one", "pmflow classic", True), ("one", "pmflow accurate", False), ("two", "pmflow classic", True)]
    assert results["runs"][0]["wall"] == 0.25
    assert results["datasets"]["set"]["pmflow classic"]["epe_mean"] == pytest.approx(7.5)
    # classic, the command's default, runs without --preset, on the stored frames.
    assert (build / "frames.log").read_text().split() == [
        str(build.parent / "data" / "set" / c / "frame1.png") for c in ("one", "two")]


def test_run_marks_a_preset_the_command_refuses(stand_in):
    build, data, out = stand_in
    result = subprocess.run(
        [sys.executable, str(SCRIPT), "--build", str(build), "--data", str(data), "--presets",
         "classic,accurate", "--copies", "0", "--no-opencv", "--no-plot", str(out)],
        capture_output=True, text=True)
    check_run(result, build, out)
    assert not (out / "epe_vs_time.png").exists()


def test_accuracy_report_runs_the_presets_with_the_option(stand_in):
    # The option hands over to /usr/bin/python3, which needs numpy and matplotlib.
    build, data, out = stand_in
    probe = subprocess.run(["/usr/bin/python3", "-c", "import numpy, matplotlib"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("/usr/bin/python3 lacks numpy or matplotlib")
    result = subprocess.run(
        ["bash", str(REPO / "tools" / "accuracy_report.sh"), "-b", str(build), "--presets",
         "classic,accurate", "--copies=0", "--no-opencv", str(data), str(out)],
        capture_output=True, text=True)
    check_run(result, build, out)
    assert (out / "epe_vs_time.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("args, message", [
    (["--presets", "classic,,accurate"], "bad preset list"),
    (["--presets", "classic,classic"], "appears twice"),
    (["--copies", "-1"], "whole number"),
    (["--targets", "sintel"], "bad target"),
    (["--max-cpu-ratio", "0"], "number > 0"),
])
def test_wrong_command_lines(stand_in, args, message):
    build, data, out = stand_in
    result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--data",
                             str(data), *args, str(out)], capture_output=True, text=True)
    assert result.returncode == 2 and message in result.stderr, result.stderr
    assert not out.exists()


@pytest.mark.parametrize("what, message", [
    ("build", "missing"), ("data", "no data folder"), ("empty", "no <dataset>/<case>/")])
def test_missing_inputs(stand_in, tmp_path, what, message):
    build, data, out = stand_in
    if what == "build":
        build = tmp_path / "nowhere"
    elif what == "data":
        data = tmp_path / "nowhere"
    else:
        data = tmp_path / "empty"
        data.mkdir()
    result = subprocess.run([sys.executable, str(SCRIPT), "--build", str(build), "--data",
                             str(data), "--no-opencv", "--copies", "0", "--no-plot", str(out)],
                            capture_output=True, text=True)
    assert result.returncode == 1 and message in result.stderr, result.stderr
    assert not out.exists()
