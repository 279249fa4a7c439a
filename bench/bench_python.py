#!/usr/bin/env python3
"""Times pmflow.flow from Python, against OpenCV's DIS (medium preset) and
Farneback flow on the same frames, and two Python threads computing two
pairs at once against the same two calls one after the other.

    python bench/bench_python.py [--repeat N] [--data FOLDER]

Frames: the Sintel pairs of the shared data folder (<repo>/../shared/data/flow,
1024 x 436) when present, else generated 1024 x 436 pairs (a random texture
moved by a few pixels).  With the ground truth at hand it also prints each
method's end-point error.  The OpenCV rows are left out when cv2 does not
import.  Times are the median of --repeat runs (wall clock).
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

import pmflow
from pmflow import _pmflow

try:
    import cv2
except ImportError:
    cv2 = None

REPO = Path(__file__).resolve().parents[1]


def generated_pair(seed: int, dx: int, dy: int, h: int = 436, w: int = 1024):
    rng = np.random.default_rng(seed)
    m = 16
    y, x = np.mgrid[0 : h + 2 * m, 0 : w + 2 * m].astype(np.float32)
    big = np.zeros(x.shape + (3,), np.float32)
    for c in range(3):
        for _ in range(6):
            fx, fy, ph = rng.uniform(0.02, 0.4, 2).tolist() + [rng.uniform(0, 6.3)]
            big[..., c] += np.sin(fx * x + fy * y + ph)
    big = np.clip(128 + 20 * big + rng.normal(0, 6, big.shape), 0, 255).astype(np.uint8)
    f1 = np.ascontiguousarray(big[m : m + h, m : m + w])
    f2 = np.ascontiguousarray(big[m - dy : m - dy + h, m - dx : m - dx + w])
    truth = np.empty((h, w, 2), np.float32)
    truth[...] = (dx, dy)
    return "generated", f1, f2, truth


def pairs(data: Path):
    cases = sorted((data / "sintel").glob("*/frame1.png")) if data.is_dir() else []
    if len(cases) >= 2:
        out = []
        for c in cases[:2]:
            a = _pmflow.read_image(str(c))  # RGB, as the pmflow command loads it
            b = _pmflow.read_image(str(c.parent / "frame2.png"))
            out.append((f"sintel/{c.parent.name}", a, b, pmflow.read_flo(c.parent / "gt.flo")))
        return out
    return [generated_pair(1, 3, -2), generated_pair(2, -4, 1)]


def median_time(fn, repeat: int):
    times = []
    result = None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times), result


def machine() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} logical cores, Python {platform.python_version()}"


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--data", type=Path, default=REPO.parent / "shared" / "data" / "flow")
    args = ap.parse_args()

    (name, a, b, truth), (name2, c, d, _) = pairs(args.data)
    h, w = a.shape[:2]
    print(f"machine: {machine()}")
    print(f"pair: {name}, {w} x {h}; median of {args.repeat} runs\n")
    print(f"{'method':<34}{'time s':>9}{'EPE px':>9}")

    def row(label, seconds, flow):
        epe = pmflow.evaluate(flow.astype(np.float32), truth)["epe_px"]
        print(f"{label:<34}{seconds:>9.3f}{epe:>9.3f}")

    pmflow.flow(a, b)  # warm-up: worker threads started, tables built, pages touched
    for threads in (0, 1):
        t, f = median_time(lambda: pmflow.flow(a, b, threads=threads), args.repeat)
        row(f"pmflow.flow threads={threads or 'all'}", t, f)
    if cv2 is None:
        print("(cv2 does not import: OpenCV rows left out)")
    else:
        g1 = cv2.cvtColor(a, cv2.COLOR_RGB2GRAY)
        g2 = cv2.cvtColor(b, cv2.COLOR_RGB2GRAY)
        dis = cv2.DISOpticalFlow_create(cv2.DISOPTICAL_FLOW_PRESET_MEDIUM)
        t, f = median_time(lambda: dis.calc(g1, g2, None), args.repeat)
        row(f"cv2 DIS medium ({cv2.getNumThreads()} threads)", t, f)
        t, f = median_time(
            lambda: cv2.calcOpticalFlowFarneback(g1, g2, None, 0.5, 3, 15, 3, 5, 1.2, 0),
            args.repeat)
        row(f"cv2 Farneback ({cv2.getNumThreads()} threads)", t, f)

    # Two pairs from two Python threads at once against one after the other,
    # each computation on one worker thread and on all cores.
    print(f"\ntwo pairs ({name}, {name2}): wall time")
    for threads in (1, 0):
        def serial():
            return [pmflow.flow(a, b, threads=threads), pmflow.flow(c, d, threads=threads)]

        def concurrent():
            with ThreadPoolExecutor(2) as pool:
                jobs = [pool.submit(pmflow.flow, a, b, threads=threads),
                        pool.submit(pmflow.flow, c, d, threads=threads)]
                return [j.result() for j in jobs]

        ts, rs = median_time(serial, args.repeat)
        tc, rc = median_time(concurrent, args.repeat)
        same = all(x.tobytes() == y.tobytes() for x, y in zip(rs, rc))
        label = "all cores" if threads == 0 else "1 thread"
        print(f"  each call {label:<10} serial {ts:7.3f} s   two threads {tc:7.3f} s   "
              f"ratio {tc / ts:5.2f}   same bytes: {same}")


if __name__ == "__main__":
    main()
