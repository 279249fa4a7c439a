#!/usr/bin/env python3
"""Scaling of pmflow.batch on this machine: the same batch on a local cluster
of one worker and of two workers (one thread each), videos/s and pairs/s.

    python bench/bench_batch.py [--videos N] [--frames F] [--size WxH]
                                [--sequence PATH_TO_pmflow_sequence]

Inputs: N frame folders written by tools/pmflow_sequence (default 8 folders
of 12 frames, 320 x 240), made once in a temporary folder.  For each worker
count a local cluster (127.0.0.1) is started first and is not timed; the
timed part is pmflow.batch.extract into a fresh output folder, from the
first task sent to the last result back (wall clock).  The two outputs are
compared byte for byte at the end.  Needs pmflow[batch] installed.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import platform
import subprocess
import tempfile
import time
from pathlib import Path

from distributed import Client, LocalCluster

from pmflow import batch

REPO = Path(__file__).resolve().parents[1]


def same_tree(a: Path, b: Path) -> bool:
    files_a = sorted(p.relative_to(a) for p in a.rglob("*") if p.is_file())
    files_b = sorted(p.relative_to(b) for p in b.rglob("*") if p.is_file())
    return files_a == files_b and all(filecmp.cmp(a / f, b / f, shallow=False) for f in files_a)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--videos", type=int, default=8)
    ap.add_argument("--frames", type=int, default=12)
    ap.add_argument("--size", default="320x240")
    ap.add_argument("--sequence", default=str(REPO / "build" / "tools" / "pmflow_sequence"))
    args = ap.parse_args()
    w, h = args.size.split("x")
    with tempfile.TemporaryDirectory(prefix="pmflow_bench_batch_") as tmp:
        root = Path(tmp)
        sources = []
        for k in range(args.videos):
            folder = root / "in" / f"seq_{k:03d}"
            subprocess.run([args.sequence, str(folder), str(args.frames), w, h], check=True,
                           stdout=subprocess.DEVNULL)
            sources.append(str(folder))
        pairs = args.videos * (args.frames - 1)
        print(f"{platform.node()}, {os.cpu_count()} cores; {args.videos} frame folders of "
              f"{args.frames} frames, {w} x {h}: {pairs} pairs")
        rates = {}
        for workers in (1, 2):
            out = root / f"out{workers}"
            with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                              host="127.0.0.1", dashboard_address=None,
                              scheduler_kwargs={"dashboard": False,
                                                "dashboard_address": "127.0.0.1:0"}) as cluster, \
                    Client(cluster) as client:
                client.wait_for_workers(workers)
                t0 = time.perf_counter()
                records = batch.extract(sources, out, client=client)
                seconds = time.perf_counter() - t0
            assert all(r["status"] == "done" for r in records), records
            rates[workers] = (args.videos / seconds, pairs / seconds)
            print(f"{workers} worker{'s' if workers > 1 else ' '} x 1 thread: {seconds:7.2f} s, "
                  f"{rates[workers][0]:6.2f} videos/s, {rates[workers][1]:7.2f} pairs/s")
        print(f"2 workers / 1 worker: {rates[2][1] / rates[1][1]:.2f}x pairs/s")
        print("outputs identical:", same_tree(root / "out1", root / "out2"))


if __name__ == "__main__":
    main()
