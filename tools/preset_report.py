#!/usr/bin/python3
"""Preset report: scores pmflow's presets beside each other and beside
OpenCV's DIS (ultrafast, fast, medium), DeepFlow and RLOF, per pair and per
dataset, with their time, and judges each preset against the accuracy and
time goals.

    /usr/bin/python3 tools/preset_report.py [--build DIR] [--data DIR]
        [--presets LIST] [--copies N] [--no-opencv] [--threads N]
        [--baseline PRESET] [--targets LIST] [--max-cpu-ratio R]
        [--max-pair-ratio R] [--no-plot] OUT_DIR

  --build     folder holding the pmflow command (default: $PMFLOW_BUILD, else
              <repository>/build)
  --data      <dataset>/<case>/frame1.png, frame2.png, gt.flo (default:
              <repository>/../shared/data/flow)
  --presets   comma-separated presets of pmflow (default: classic,fast,accurate)
  --copies    noisy copies of every pair besides the stored frames
              (default 2; 0: the stored frames only)
  --no-opencv leave OpenCV's methods out
  --threads   worker threads of pmflow (OMP_NUM_THREADS) and of OpenCV
              (cv2.setNumThreads); default: $OMP_NUM_THREADS, else every core
              this process may run on
  --baseline  the preset the others are compared with (default: classic)
  --targets   dataset=EPE goals, comma-separated (default: the goals below)
  --max-cpu-ratio, --max-pair-ratio   the time goal (default 3: CPU time at
              most 3 x the baseline's) and the per-pair goal (default 1.10: no
              pair's EPE more than 10 % above the baseline's)
  --no-plot   no epe_vs_time.png (matplotlib is not needed then)

OUT_DIR (created if needed) receives report.md (also printed), results.json
(every number) and epe_vs_time.png (one panel per dataset: mean EPE against
CPU seconds per pair, one labelled marker per method).

Scoring: the end-point error over every pixel whose gt.flo vector is known
(|u| and |v| at most 1e9, not NaN); an unknown estimate counts as zero
motion.  KITTI is scored on its gt.flo too, i.e. on all valid pixels,
occluded ones included.  Copy 0 is the stored frames; copy k >= 1 adds to
every byte of both frames independent uniform noise in {-1, 0, +1}, clipped
to 0..255, drawn from a seed fixed by k and the pair, so every method sees
the same noisy frames.  The goals are judged on the mean over the copies.

For each pair and copy every method runs in turn, so that the time ratios
compare runs made under the same load.  pmflow's time is the estimation time
it prints ("Running time (KWPF)") and the CPU time (user + system) of its
process; OpenCV's is the wall and process CPU time of calc().  The default
preset (classic) is run without --preset, so a build that predates the option
runs it too.  A run that fails is marked and left out of the means; a
method whose first run fails is not run again.  Exit status: 0 when every
run succeeded, 1 when one failed (the report is still written) or an input
is missing, 2 for a wrong command line.

Needs numpy, and for the OpenCV methods, the noisy copies and the plot
Debian's python3-opencv (with the contrib module optflow) and
python3-matplotlib: run with /usr/bin/python3.
"""

from __future__ import annotations

import argparse
import datetime
import importlib.util
import json
import math
import os
import platform
import re
import resource
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

REPO = Path(__file__).resolve().parents[1]
PROG = "preset_report.py"

DEFAULT_PRESETS = "classic,fast,accurate"
# The preset pmflow runs without --preset.
COMMAND_DEFAULT_PRESET = "classic"
# Mean EPE per dataset (over the copies) the presets are judged against.
DEFAULT_TARGETS = "kitti2012=18.6,sintel=6.56,middlebury=0.254,flyingchairs=2.89,yosemite=0.544"
# The OpenCV method every preset must also beat on every dataset.
REFERENCE_METHOD = "DIS medium"
NOISE_SEED = 20261217
UNKNOWN = 1e9


class Failure(Exception):
    """A run that failed, or an input that cannot be used."""


# --- files -----------------------------------------------------------------

def read_flo(path: Path) -> np.ndarray:
    """A .flo file as an (h, w, 2) float32 array."""
    data = Path(path).read_bytes()
    if len(data) < 12 or data[:4] != b"PIEH":
        raise Failure(f"{path}: not a .flo file (bad tag or shorter than its header)")
    w, h = struct.unpack("<ii", data[4:12])
    if w <= 0 or h <= 0 or len(data) != 12 + 8 * w * h:
        raise Failure(f"{path}: {w} x {h} does not match the file size {len(data)}")
    return np.frombuffer(data, "<f4", offset=12).reshape(h, w, 2)


def write_whole(path: Path, data: bytes) -> None:
    """Writes under a temporary name and renames into place."""
    tmp = path.with_name(f".{path.name}.tmp{os.getpid()}")
    try:
        tmp.write_bytes(data)
        os.replace(tmp, path)
    finally:
        if tmp.exists():
            tmp.unlink()


# --- scoring and noise -----------------------------------------------------

def known(flow: np.ndarray) -> np.ndarray:
    """Pixels whose vector is known: both components finite and |.| <= 1e9."""
    with np.errstate(invalid="ignore"):
        return (np.isfinite(flow) & (np.abs(flow) <= UNKNOWN)).all(axis=-1)


def end_point_error(estimate: np.ndarray, truth: np.ndarray) -> float:
    """Mean end-point error over the pixels whose truth is known; an unknown
    estimate counts as zero motion.  NaN when no pixel is known."""
    if estimate.shape != truth.shape:
        raise Failure(f"flow of {estimate.shape[1]} x {estimate.shape[0]}, "
                      f"truth of {truth.shape[1]} x {truth.shape[0]}")
    scored = known(truth)
    if not scored.any():
        return math.nan
    est = np.where(known(estimate)[..., None], estimate, 0).astype(np.float64)
    d = est[scored] - truth[scored].astype(np.float64)
    return float(np.sqrt((d * d).sum(axis=-1)).mean())


def noise_rng(copy: int, pair: str) -> np.random.Generator:
    """The generator of one copy of one pair: the same on every run."""
    return np.random.default_rng([NOISE_SEED, copy, zlib.crc32(pair.encode())])


def noisy(frame: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """`frame` (uint8) with -1, 0 or +1 added to every byte, clipped to 0..255."""
    step = rng.integers(-1, 2, size=frame.shape, dtype=np.int16)
    return np.clip(frame.astype(np.int16) + step, 0, 255).astype(np.uint8)


def noisy_pair(frame1: np.ndarray, frame2: np.ndarray, copy: int, pair: str):
    """Copy `copy` of a pair: the frames themselves for copy 0, else both
    frames with independent noise from the copy's generator."""
    if copy == 0:
        return frame1, frame2
    rng = noise_rng(copy, pair)
    return noisy(frame1, rng), noisy(frame2, rng)


# --- methods ---------------------------------------------------------------

@dataclass
class Timing:
    wall: float          # estimation time (pmflow: KWPF line; OpenCV: calc())
    cpu: float           # process CPU time, user + system
    process_wall: Optional[float] = None  # pmflow: the whole process


@dataclass
class Method:
    name: str
    preset: Optional[str] = None                      # pmflow's methods
    make: Optional[Callable[[], object]] = None       # OpenCV's methods
    colour: bool = False                              # OpenCV: 3-channel input
    ok: int = 0
    failed: int = 0

    @property
    def is_pmflow(self) -> bool:
        return self.preset is not None


def pmflow_method(preset: str) -> Method:
    return Method(name=f"pmflow {preset}", preset=preset)


KWPF_LINE = re.compile(r"^Running time \(KWPF\) is: *([0-9.eE+-]+) Seconds\.\s*$", re.M)


def parse_kwpf(output: str) -> float:
    match = KWPF_LINE.search(output)
    if not match:
        raise Failure("no 'Running time (KWPF) is: X Seconds.' line in pmflow's output")
    return float(match.group(1))


def run_pmflow(binary: Path, preset: str, frame1: Path, frame2: Path, scratch: Path,
               env: Dict[str, str]) -> Tuple[np.ndarray, Timing]:
    flo, preview = scratch / "flow.flo", scratch / "flow.png"
    for f in (flo, preview):
        if f.exists():
            f.unlink()
    option = [] if preset == COMMAND_DEFAULT_PRESET else ["--preset", preset]
    command = [str(binary), *option, str(frame1), str(frame2), str(flo), str(preview)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                          text=True, errors="replace")
    process_wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if proc.returncode != 0:
        how = (f"killed by signal {-proc.returncode}" if proc.returncode < 0
               else f"status {proc.returncode}")
        said = [line for line in proc.stdout.splitlines() if re.search(r"[A-Za-z]", line)]
        hint = " (wrong command line: does this build know the preset?)" if proc.returncode == 2 else ""
        raise Failure(f"{how}{hint}: {said[-1].strip() if said else 'no output'}")
    return read_flo(flo), Timing(parse_kwpf(proc.stdout), cpu, process_wall)


def opencv_methods(cv2) -> List[Method]:
    def dis(preset):
        return lambda: cv2.DISOpticalFlow_create(preset)
    return [
        Method("DIS ultrafast", make=dis(cv2.DISOPTICAL_FLOW_PRESET_ULTRAFAST)),
        Method("DIS fast", make=dis(cv2.DISOPTICAL_FLOW_PRESET_FAST)),
        Method("DIS medium", make=dis(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)),
        Method("DeepFlow", make=cv2.optflow.createOptFlow_DeepFlow),
        Method("RLOF", make=cv2.optflow.createOptFlow_DenseRLOF, colour=True),
    ]


def as_input(cv2, frame: np.ndarray, colour: bool) -> np.ndarray:
    """8-bit grey (DIS, DeepFlow) or 8-bit BGR (RLOF) from a frame as read."""
    channels = 1 if frame.ndim == 2 else frame.shape[2]
    if colour:
        code = {1: cv2.COLOR_GRAY2BGR, 4: cv2.COLOR_BGRA2BGR}.get(channels)
    else:
        code = {3: cv2.COLOR_BGR2GRAY, 4: cv2.COLOR_BGRA2GRAY}.get(channels)
    return np.ascontiguousarray(frame if code is None else cv2.cvtColor(frame, code))


def run_opencv(cv2, method: Method, frame1: np.ndarray, frame2: np.ndarray):
    a, b = as_input(cv2, frame1, method.colour), as_input(cv2, frame2, method.colour)
    algorithm = method.make()
    wall, cpu = time.perf_counter(), time.process_time()
    flow = algorithm.calc(a, b, None)
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return np.asarray(flow, np.float32), Timing(wall, cpu)


# --- the runs --------------------------------------------------------------

@dataclass
class Pair:
    dataset: str
    case: str
    folder: Path

    @property
    def name(self) -> str:
        return f"{self.dataset}/{self.case}"


def find_pairs(data: Path) -> List[Pair]:
    pairs = []
    for dataset in sorted(p for p in data.iterdir() if p.is_dir()):
        for case in sorted(p for p in dataset.iterdir() if p.is_dir()):
            if all((case / f).is_file() for f in ("frame1.png", "frame2.png", "gt.flo")):
                pairs.append(Pair(dataset.name, case.name, case))
    return pairs


@dataclass
class Run:
    dataset: str
    case: str
    copy: int
    method: str
    epe: Optional[float] = None
    wall: Optional[float] = None
    cpu: Optional[float] = None
    process_wall: Optional[float] = None
    error: Optional[str] = None


def read_frame(cv2, path: Path) -> np.ndarray:
    frame = cv2.imread(str(path), cv2.IMREAD_UNCHANGED)
    if frame is None:
        raise Failure(f"{path}: cannot be read as an image")
    if frame.dtype != np.uint8:
        raise Failure(f"{path}: {frame.dtype} samples; the report adds noise to 8-bit frames only")
    return frame


def run_all(pairs: Sequence[Pair], methods: List[Method], copies: int, binary: Path,
            env: Dict[str, str], cv2, scratch: Path, log=sys.stderr) -> List[Run]:
    runs: List[Run] = []
    for pair in pairs:
        truth = read_flo(pair.folder / "gt.flo")
        stored = (pair.folder / "frame1.png", pair.folder / "frame2.png")
        frames = None
        if cv2 is not None:
            frames = tuple(read_frame(cv2, p) for p in stored)
        for copy in range(copies + 1):
            paths, arrays = stored, frames
            if copy > 0:
                arrays = noisy_pair(frames[0], frames[1], copy, pair.name)
                paths = (scratch / "frame1.png", scratch / "frame2.png")
                for p, a in zip(paths, arrays):
                    if not cv2.imwrite(str(p), a):
                        raise Failure(f"cannot write {p}")
            for method in methods:
                if method.failed and not method.ok:
                    continue  # failed on its first run: not run again
                run = Run(pair.dataset, pair.case, copy, method.name)
                try:
                    if method.is_pmflow:
                        flow, t = run_pmflow(binary, method.preset, paths[0], paths[1], scratch, env)
                    else:
                        flow, t = run_opencv(cv2, method, arrays[0], arrays[1])
                    run.epe = end_point_error(flow, truth)
                    run.wall, run.cpu, run.process_wall = t.wall, t.cpu, t.process_wall
                    method.ok += 1
                    print(f"{PROG}: {pair.name} copy {copy} {method.name}: EPE {run.epe:.3f}, "
                          f"{run.wall:.3f} s, CPU {run.cpu:.3f} s", file=log, flush=True)
                except Exception as e:  # noqa: BLE001 - every failure is reported per run
                    run.error = str(e) or type(e).__name__
                    method.failed += 1
                    print(f"{PROG}: {pair.name} copy {copy} {method.name} FAILED: {run.error}",
                          file=log, flush=True)
                    if not method.ok:
                        print(f"{PROG}: {method.name} failed on its first run; not run again",
                              file=log, flush=True)
                runs.append(run)
    return runs


# --- summaries -------------------------------------------------------------

def mean(values: Sequence[float]) -> Optional[float]:
    return float(sum(values) / len(values)) if values else None


def summarise(runs: Sequence[Run], pairs: Sequence[Pair], methods: Sequence[str], copies: int,
              baseline: str):
    """Per pair, per dataset and per method figures; a figure over pairs or
    copies is None unless every one of them was scored."""
    by = {(r.dataset, r.case, r.method, r.copy): r for r in runs}
    per_pair: Dict[str, Dict[str, dict]] = {}
    for p in pairs:
        per_pair[p.name] = {}
        for m in methods:
            got = [by.get((p.dataset, p.case, m, c)) for c in range(copies + 1)]
            ok = [r for r in got if r is not None and r.error is None]
            complete = len(ok) == copies + 1
            stored = got[0] if got[0] is not None and got[0].error is None else None
            per_pair[p.name][m] = {
                "epe_stored": stored.epe if stored else None,
                "epe_mean": mean([r.epe for r in ok]) if complete else None,
                "cpu": mean([r.cpu for r in ok]) if complete else None,
                "wall": mean([r.wall for r in ok]) if complete else None,
            }
    datasets: Dict[str, Dict[str, dict]] = {}
    for d in dict.fromkeys(p.dataset for p in pairs):
        names = [p.name for p in pairs if p.dataset == d]
        datasets[d] = {}
        for m in methods:
            cells = [per_pair[n][m] for n in names]
            figure = {}
            for key in ("epe_stored", "epe_mean", "cpu", "wall"):
                values = [c[key] for c in cells]
                figure[key] = None if None in values else mean(values)
            figure["pairs"] = len(names)
            datasets[d][m] = figure
    overall: Dict[str, dict] = {}
    base = f"pmflow {baseline}"
    for m in methods:
        ok = [r for r in runs if r.method == m and r.error is None]
        process = [r.process_wall for r in ok if r.process_wall is not None]
        overall[m] = {
            "runs": len(ok),
            "failed": sum(1 for r in runs if r.method == m and r.error is not None),
            "wall": mean([r.wall for r in ok]),
            "cpu": mean([r.cpu for r in ok]),
            "process_wall": mean(process),
            "cpu_vs_baseline": cpu_ratio(runs, m, base),
        }
    return per_pair, datasets, overall


def cpu_ratio(runs: Sequence[Run], method: str, base: str) -> Optional[float]:
    """Total CPU time of `method` over that of `base`, over the runs both completed."""
    cpu = {}
    for r in runs:
        if r.error is None:
            cpu[(r.dataset, r.case, r.copy, r.method)] = r.cpu
    a = b = 0.0
    for (d, c, k, m), t in cpu.items():
        if m == method and (d, c, k, base) in cpu:
            a += t
            b += cpu[(d, c, k, base)]
    return a / b if b > 0 else None


def parse_targets(text: str) -> Dict[str, float]:
    targets = {}
    for item in filter(None, (s.strip() for s in text.split(","))):
        name, sep, value = item.partition("=")
        try:
            targets[name.strip()] = float(value)
        except ValueError:
            sep = ""
        if not sep or not name.strip():
            raise argparse.ArgumentTypeError(f"bad target '{item}' (want dataset=EPE)")
    return targets


def judge(preset: str, baseline: str, datasets, overall, per_pair, targets: Dict[str, float],
          max_cpu_ratio: float, max_pair_ratio: float) -> dict:
    """Every goal for one preset, on the mean over the copies.  A goal whose
    figures are missing is 'not measured' (holds: None)."""
    me, base = f"pmflow {preset}", f"pmflow {baseline}"
    checks = []
    for d, target in targets.items():
        row = datasets.get(d, {})
        value = row.get(me, {}).get("epe_mean")
        others = {"target": target, baseline: row.get(base, {}).get("epe_mean"),
                  REFERENCE_METHOD: row.get(REFERENCE_METHOD, {}).get("epe_mean")}
        bar = [v for v in others.values() if v is not None]
        measured = value is not None and len(bar) == len(others)
        checks.append({"goal": f"{d}: mean EPE below {target}, {baseline} and {REFERENCE_METHOD}",
                       "dataset": d, "value": value, **others,
                       "holds": (value < min(bar)) if measured else None})
    ratio = overall.get(me, {}).get("cpu_vs_baseline")
    checks.append({"goal": f"CPU time at most {max_cpu_ratio:g} × {baseline}'s", "value": ratio,
                   "holds": None if ratio is None else ratio <= max_cpu_ratio})
    worst, worst_ratio, missing = None, None, False
    for name, row in per_pair.items():
        a, b = row.get(me, {}).get("epe_mean"), row.get(base, {}).get("epe_mean")
        if a is None or b is None:
            missing = True
            continue
        r = a / b if b > 0 else math.inf
        if worst_ratio is None or r > worst_ratio:
            worst, worst_ratio = name, r
    checks.append({"goal": f"no pair's EPE above {max_pair_ratio:g} × {baseline}'s",
                   "pair": worst, "value": worst_ratio,
                   "holds": None if missing or worst_ratio is None else worst_ratio <= max_pair_ratio})
    verdicts = [c["holds"] for c in checks]
    return {"preset": preset, "checks": checks,
            "all_hold": None if None in verdicts else all(verdicts)}


# --- report ----------------------------------------------------------------

def no_nan(value):
    """`value` with every NaN or infinity replaced by None, for JSON."""
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, dict):
        return {k: no_nan(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [no_nan(v) for v in value]
    return value


def fmt(value: Optional[float], digits: int = 3) -> str:
    return "–" if value is None or (isinstance(value, float) and math.isnan(value)) else f"{value:.{digits}f}"


def plural(n: int, one: str, many: Optional[str] = None) -> str:
    return f"{n} {one if n == 1 else (many or one + 's')}"


def ratio(value: Optional[float]) -> str:
    if value is None:
        return "–"
    return f"{value:.2f}" if value >= 0.1 else f"{value:.2g}"


def verdict(holds: Optional[bool]) -> str:
    return {True: "holds", False: "**missed**", None: "not measured"}[holds]


def machine() -> str:
    try:
        out = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def table(header: Sequence[str], rows: Sequence[Sequence[str]], numeric_from: int) -> List[str]:
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i < numeric_from else "---:" for i in range(len(header))) + "|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return lines


def report(info: dict, pairs, methods, per_pair, datasets, overall, goals, runs, copies,
           baseline) -> str:
    out = ["# Preset report", ""]
    out += [f"- date: {info['date']}", f"- machine: {info['machine']}, {info['cores']} cores",
            f"- threads: {info['threads']} (pmflow: OMP_NUM_THREADS; OpenCV: cv2.setNumThreads)",
            f"- pmflow: {info['pmflow']}; script at commit {info['commit']}",
            f"- OpenCV: {info['opencv'] or 'not used'}",
            f"- data: {info['data']}, {plural(len(pairs), 'pair')}; copies: the stored frames"
            + (f" and {plural(copies, 'noisy copy', 'noisy copies')} (±1 grey level per byte, "
               f"seed {NOISE_SEED})"
               if copies else " only"),
            "", "EPE: mean end-point error (px) over every pixel whose gt.flo vector is known "
            "(|u|, |v| ≤ 1e9); KITTI is scored on gt.flo, i.e. all valid pixels, occluded "
            "ones included. Each cell needs every run behind it; – marks a failed or "
            "missing run.", ""]
    names = [m.name for m in methods]

    out += ["## EPE per pair", ""]
    sections = [("epe_stored", "stored frames")]
    if copies:
        sections.append(("epe_mean", f"mean over the {copies + 1} copies"))
    for key, label in sections:
        out += [f"{label.capitalize()}:", ""]
        rows = [[p.dataset, p.case] + [fmt(per_pair[p.name][m][key]) for m in names] for p in pairs]
        out += table(["dataset", "case"] + names, rows, 2) + [""]

    out += ["## Mean EPE per dataset", ""]
    for key, label in sections:
        out += [f"{label.capitalize()}:", ""]
        rows = [[d, str(next(iter(row.values()))["pairs"])] + [fmt(row[m][key]) for m in names]
                for d, row in datasets.items()]
        out += table(["dataset", "pairs"] + names, rows, 1) + [""]

    out += ["## Time", "",
            "Per pair, mean over every scored run. Estimation wall: pmflow's \"Running time "
            "(KWPF)\" line, OpenCV's calc(). CPU: user + system time of pmflow's whole process "
            "(frame reading and file writing included), of the calc() call for OpenCV. "
            f"CPU / {baseline}: total CPU over the runs both completed.", ""]
    rows = [[m, str(overall[m]["runs"]), fmt(overall[m]["wall"]), fmt(overall[m]["process_wall"]),
             fmt(overall[m]["cpu"]), ratio(overall[m]["cpu_vs_baseline"])] for m in names]
    out += table(["method", "runs", "estimation wall (s)", "process wall (s)", "CPU (s)",
                  f"CPU / {baseline}"], rows, 1) + [""]
    out += ["CPU seconds per pair, per dataset (the plot's x axis):", ""]
    rows = [[d] + [fmt(row[m]["cpu"]) for m in names] for d, row in datasets.items()]
    out += table(["dataset"] + names, rows, 1) + [""]

    out += ["## Goals", "",
            f"On the mean over the copies. Per dataset a preset must be below the target, "
            f"{baseline} and {REFERENCE_METHOD}; its CPU time at most "
            f"{info['max_cpu_ratio']:g} × {baseline}'s; no pair's EPE above "
            f"{info['max_pair_ratio']:g} × {baseline}'s.", ""]
    rows = []
    for d, target in info["targets"].items():
        row = datasets.get(d, {})
        values = [target] + [row.get(m, {}).get("epe_mean") for m in (f"pmflow {baseline}",
                                                                       REFERENCE_METHOD)]
        bar = None if None in values else min(values)
        rows.append([d, fmt(target), fmt(values[1]), fmt(values[2]), fmt(bar)])
    out += table(["dataset", "target", baseline, REFERENCE_METHOD, "to beat"], rows, 1) + [""]
    if not goals:
        out += [f"No preset besides {baseline}: nothing to judge.", ""]
    for g in goals:
        state = {True: "every goal holds", False: "a goal is missed",
                 None: "a goal is not measured"}[g["all_hold"]]
        out += [f"### {g['preset']}: {state}", ""]
        rows = []
        for c in g["checks"]:
            if "dataset" in c:
                figure = fmt(c["value"])
            elif "pair" in c:
                figure = (f"{c['pair']}: {fmt(c['value'], 3)} ×" if c["pair"] else "–")
            else:
                figure = f"{ratio(c['value'])} ×" if c["value"] is not None else "–"
            rows.append([c["goal"], figure, verdict(c["holds"])])
        out += table(["goal", "measured", ""], rows, 1) + [""]

    failed = [r for r in runs if r.error is not None]
    skipped = [m.name for m in methods if m.failed and not m.ok]
    if failed:
        out += ["## Failed runs", ""]
        out += [f"- {r.dataset}/{r.case} copy {r.copy}, {r.method}: {r.error}" for r in failed]
        out += [f"- {m}: failed on its first run, not run again" for m in skipped] + [""]
    return "\n".join(out).rstrip("\n")


def label_offsets(points: Sequence[Tuple[float, float]], step: float = 0.07) -> List[float]:
    """Vertical label offsets (in fractions of the panel's height) that keep
    the labels of points close in log x and y from overlapping: a label
    moves down one step while it is within reach of one already placed."""
    if not points:
        return []
    lx = [math.log10(x) for x, _ in points]
    ys = [y for _, y in points]
    span_x = (max(lx) - min(lx)) or 1.0
    span_y = (max(ys) - min(ys)) or 1.0
    placed: List[Tuple[float, float]] = []
    offsets = []
    for (px, py) in zip(lx, ys):
        nx, ny = (px - min(lx)) / span_x, (py - min(ys)) / span_y
        shift = 0.0
        while any(abs(nx - ax) < 0.3 and abs(ny + shift - ay) < step for ax, ay in placed):
            shift -= step
        placed.append((nx, ny + shift))
        offsets.append(shift)
    return offsets


def plot(path: Path, datasets, methods: Sequence[Method]) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [m.name for m in methods]
    markers = "os^vD<>phX*"
    style = {n: (markers[i % len(markers)], f"C{i % 10}") for i, n in enumerate(names)}
    n = len(datasets)
    cols = min(3, n)
    rows = math.ceil(n / cols)
    height = 3.6
    fig, axes = plt.subplots(rows, cols, figsize=(max(5.2 * cols, 8), height * rows + 1.2),
                             squeeze=False)
    for ax, (d, row) in zip(axes.flat, datasets.items()):
        shown = [(m, row[m]["cpu"], row[m]["epe_mean"]) for m in names]
        shown = [(m, x, y) for m, x, y in shown if x is not None and y is not None and x > 0]
        offsets = label_offsets([(x, y) for _, x, y in shown])
        for (m, x, y), shift in zip(shown, offsets):
            marker, colour = style[m]
            ax.plot([x], [y], marker=marker, color=colour, markersize=8, linestyle="none")
            # The shift is a share of the panel's plotting height (about 0.75 of it).
            ax.annotate(m, (x, y), textcoords="offset points", fontsize=8, color=colour,
                        xytext=(7, 3 + shift * 0.75 * height * 72))
        ax.set_xscale("log")
        ax.set_title(f"{d} ({plural(next(iter(row.values()))['pairs'], 'pair')})")
        ax.set_xlabel("CPU seconds per pair (log)")
        ax.set_ylabel("mean EPE (px)")
        ax.grid(True, which="both", alpha=0.3)
        ax.margins(x=0.3, y=0.15)
    for ax in list(axes.flat)[n:]:
        ax.axis("off")
    handles = [plt.Line2D([], [], marker=style[m][0], color=style[m][1], linestyle="none",
                          markersize=8, label=m) for m in names]
    fig.legend(handles=handles, loc="lower center", ncol=min(len(names), 4), fontsize=9,
               frameon=False)
    fig.suptitle("Mean EPE (over the copies) against CPU time per pair")
    fig.tight_layout(rect=(0, 0.6 / (height * rows + 1.2), 1, 1))
    tmp = path.with_name(f".{path.name}.tmp{os.getpid()}.png")
    try:
        fig.savefig(tmp, dpi=110)
        os.replace(tmp, path)
    finally:
        plt.close(fig)
        if tmp.exists():
            tmp.unlink()


# --- command line ----------------------------------------------------------

def preset_list(text: str) -> List[str]:
    names = [s.strip() for s in text.split(",")]
    if not names or any(not n or not re.fullmatch(r"[A-Za-z0-9_-]+", n) for n in names):
        raise argparse.ArgumentTypeError(f"bad preset list '{text}' (want e.g. classic,accurate)")
    if len(set(names)) != len(names):
        raise argparse.ArgumentTypeError(f"a preset appears twice in '{text}'")
    return names


def natural(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a whole number >= 0")
    return value


def positive(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not value > 0:
        raise argparse.ArgumentTypeError(f"'{text}' is not a number > 0")
    return value


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out", type=Path, metavar="OUT_DIR")
    parser.add_argument("--build", type=Path,
                        default=Path(os.environ.get("PMFLOW_BUILD") or REPO / "build"))
    parser.add_argument("--data", type=Path, default=REPO.parent / "shared" / "data" / "flow")
    parser.add_argument("--presets", type=preset_list, default=preset_list(DEFAULT_PRESETS))
    parser.add_argument("--copies", type=natural, default=2)
    parser.add_argument("--no-opencv", dest="opencv", action="store_false")
    parser.add_argument("--threads", type=natural, default=0)
    parser.add_argument("--baseline", default=COMMAND_DEFAULT_PRESET)
    parser.add_argument("--targets", type=parse_targets, default=parse_targets(DEFAULT_TARGETS))
    parser.add_argument("--max-cpu-ratio", type=positive, default=3.0)
    parser.add_argument("--max-pair-ratio", type=positive, default=1.10)
    parser.add_argument("--no-plot", dest="plot", action="store_false")
    return parser.parse_args(argv)


def thread_count(requested: int) -> int:
    if requested:
        return requested
    text = os.environ.get("OMP_NUM_THREADS", "").strip()
    if text:
        if not text.isdigit() or int(text) < 1:
            raise Failure(f"OMP_NUM_THREADS={text}: want one whole number >= 1 (or pass --threads)")
        return int(text)
    return len(os.sched_getaffinity(0))


def main(argv: Sequence[str]) -> int:
    args = parse_args(argv)
    binary = args.build / "pmflow"
    if not (binary.is_file() and os.access(binary, os.X_OK)):
        raise Failure(f"missing {binary} (build first, or pass --build)")
    if not args.data.is_dir():
        raise Failure(f"no data folder {args.data}")
    pairs = find_pairs(args.data)
    if not pairs:
        raise Failure(f"no <dataset>/<case>/ with frame1.png, frame2.png and gt.flo in {args.data}")
    threads = thread_count(args.threads)

    cv2 = None
    if args.opencv or args.copies:
        try:
            import cv2  # noqa: F811
        except ImportError:
            raise Failure("OpenCV's Python module (cv2) is missing: apt-get install python3-opencv"
                          " and run with /usr/bin/python3, or pass --no-opencv and --copies 0"
                          ) from None
        if args.opencv and not hasattr(cv2, "optflow"):
            raise Failure("this cv2 has no optflow module (DeepFlow, RLOF): run with "
                          "/usr/bin/python3 (Debian's python3-opencv), or pass --no-opencv")
        cv2.setNumThreads(threads)
    if args.plot:
        if importlib.util.find_spec("matplotlib") is None:
            raise Failure("matplotlib is missing: apt-get install python3-matplotlib, "
                          "or pass --no-plot")

    methods = [pmflow_method(p) for p in args.presets]
    if args.opencv:
        methods += opencv_methods(cv2)
    info = {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "machine": machine(), "cores": os.cpu_count(), "threads": threads,
        "pmflow": str(binary.resolve()),
        "commit": subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"],
                                 capture_output=True, text=True).stdout.strip() or "unknown",
        "opencv": cv2.__version__ if args.opencv else None, "data": str(args.data),
        "presets": args.presets, "baseline": args.baseline, "copies": args.copies,
        "noise_seed": NOISE_SEED, "targets": args.targets,
        "max_cpu_ratio": args.max_cpu_ratio, "max_pair_ratio": args.max_pair_ratio,
    }
    print(f"{PROG}: {plural(len(pairs), 'pair')} x {plural(args.copies + 1, 'copy', 'copies')}"
          f" x {plural(len(methods), 'method')}, "
          f"{threads} threads (OMP_NUM_THREADS for pmflow, cv2.setNumThreads for OpenCV)",
          file=sys.stderr, flush=True)

    args.out.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    if cv2 is not None and args.opencv:
        # First-call set-up out of the timings: a smooth texture moved by
        # (2, 1) pixels (RLOF has crashed here on identical noise frames).
        y, x = np.mgrid[0:100, 0:132].astype(np.float32)
        texture = 128 + 60 * np.sin(0.21 * x + 0.13 * y) * np.cos(0.17 * x - 0.23 * y)
        texture = np.repeat(texture[..., None], 3, axis=2).astype(np.uint8)
        for m in methods[len(args.presets):]:
            run_opencv(cv2, m, texture[2:98, 3:131], texture[1:97, 1:129])
    with tempfile.TemporaryDirectory(prefix="preset_report.") as scratch:
        runs = run_all(pairs, methods, args.copies, binary, env, cv2, Path(scratch))

    names = [m.name for m in methods]
    per_pair, datasets, overall = summarise(runs, pairs, names, args.copies, args.baseline)
    goals = [judge(p, args.baseline, datasets, overall, per_pair, args.targets,
                   args.max_cpu_ratio, args.max_pair_ratio)
             for p in args.presets if p != args.baseline]
    text = report(info, pairs, methods, per_pair, datasets, overall, goals, runs, args.copies,
                  args.baseline)
    results = {"info": info, "methods": names,
               "runs": [r.__dict__ for r in runs], "pairs": per_pair, "datasets": datasets,
               "methods_overall": overall, "goals": goals}
    write_whole(args.out / "report.md", (text + "\n").encode())
    write_whole(args.out / "results.json",
                (json.dumps(no_nan(results), indent=1, allow_nan=False, default=str) + "\n").encode())
    if args.plot:
        plot(args.out / "epe_vs_time.png", datasets, methods)
    print(text)
    failed = [r for r in runs if r.error is not None]
    if failed:
        print(f"{PROG}: {len(failed)} of {len(runs)} runs failed (see the report's last section)",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        sys.exit(1)
