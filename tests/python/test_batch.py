"""pmflow.batch and pmflow-batch on real Dask processes, on loopback only.

A scheduler and two workers are started as separate processes on 127.0.0.1
(the ``dask`` command of this environment), like a cluster's; the videos are
generated here and encoded losslessly with the ``ffmpeg`` command; every
output folder is compared byte for byte with the ``pmflow_video`` command's
(PMFLOW_VIDEO_BIN, set by tools/test.sh) on the same list.  No test sends
anything beyond the loopback interface: refused addresses are host names
under ``.invalid`` and are never resolved.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path
from typing import Dict, List

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

import pmflow  # noqa: E402
from pmflow import _pmflow, batch  # noqa: E402

from conftest import texture, tool  # noqa: E402

BIN = Path(sys.executable).parent
# (name, width, height, frames, motion per frame): the long ones keep a task
# running for a few hundred milliseconds, long enough to kill its worker.
GOOD = [("pan", 64, 48, 6, (1, 0)), ("tilt", 64, 48, 5, (0, 1)),
        ("long_a", 96, 72, 24, (1, 1)), ("long_b", 96, 72, 24, (-1, 0))]
BAD = ["garbage.mkv", "missing.mkv"]
# Options other than the defaults, the same for the command and the batch.
STEP = 2
OPTIONS = ["--format", "flo,jpg,mask", "--step", str(STEP), "--bound", "8", "--alpha", "0.02"]
API_OPTIONS = {"formats": "flo,jpg,mask", "step": STEP, "bound": 8.0, "alpha": 0.02}


def encode(path: Path, frames: List[np.ndarray]) -> None:
    h, w, _ = frames[0].shape
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                    "-s", f"{w}x{h}", "-r", "25", "-i", "-", "-c:v", "ffv1", "-pix_fmt", "rgb24",
                    str(path)], input=np.stack(frames).tobytes(), check=True)


def tree(root: Path) -> Dict[str, bytes]:
    """Every file under root (dot files too), by relative path."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*"))
            if p.is_file()}


def run_batch(*args: str, timeout: float = 90) -> subprocess.CompletedProcess:
    return subprocess.run([str(BIN / "pmflow-batch"), "--quiet", *OPTIONS, *args],
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """The folder of the generated videos: list.txt (the good ones),
    with_bad.txt (the good ones and BAD), and the command's outputs of
    list.txt in ref/."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("no ffmpeg command")
    video_cmd = tool("PMFLOW_VIDEO_BIN")
    d = tmp_path_factory.mktemp("videos")
    for k, (name, w, h, n, (dx, dy)) in enumerate(GOOD):
        m = n + 2
        big = texture(h + 2 * m, w + 2 * m, seed=10 + k)
        encode(d / f"{name}.mkv", [big[m - t * dy : m - t * dy + h, m - t * dx : m - t * dx + w]
                                   for t in range(n)])
    (d / "garbage.mkv").write_bytes(np.random.default_rng(1).bytes(5000))
    names = [str(d / f"{g[0]}.mkv") for g in GOOD]
    bad = [str(d / b) for b in BAD]
    (d / "list.txt").write_text("\n".join(names) + "\n")
    (d / "with_bad.txt").write_text("\n".join(names[:2] + bad + names[2:]) + "\n")
    subprocess.run([str(video_cmd), "--quiet", "--threads", "1", *OPTIONS, f"@{d / 'list.txt'}",
                    "-o", str(d / "ref")], check=True)
    return d


def free_port() -> int:
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """A scheduler and `workers` worker processes (each a nanny and its
    worker, one thread) on 127.0.0.1."""

    def __init__(self, folder: Path, workers: int, tls: List[str] = ()) -> None:
        if not (BIN / "dask").exists():
            pytest.skip(f"no dask command in {BIN}")
        self.folder = folder
        self.procs: List[subprocess.Popen] = []
        protocol = "tls" if tls else "tcp"
        port = free_port()
        self.address = f"{protocol}://127.0.0.1:{port}"
        # The HTTP servers, which run without the dashboard too, on loopback.
        common = ["--no-dashboard", "--dashboard-address", "127.0.0.1:0", *tls]
        self.start("scheduler", ["scheduler", "--protocol", protocol, "--host", "127.0.0.1",
                                 "--port", str(port), *common])
        for i in range(workers):
            self.start(f"worker{i}", ["worker", self.address, "--host", "127.0.0.1",
                                      "--nworkers", "1", "--nthreads", "1", *common])
        self.security = (batch.tls_security(*[tls[i] for i in (1, 3, 5)]) if tls else None)
        with distributed.Client(self.address, security=self.security, timeout=30) as c:
            c.wait_for_workers(workers, timeout=60)
        pids = [d for p in self.procs for d in descendants(p.pid)]
        assert listening_addresses(pids) == {"127.0.0.1"}

    def start(self, name: str, args: List[str]) -> None:
        log = open(self.folder / f"{name}.log", "w")
        self.procs.append(subprocess.Popen([str(BIN / "dask"), *args], cwd=self.folder,
                                           stdout=log, stderr=subprocess.STDOUT))
        log.close()

    def client(self):
        return distributed.Client(self.address, security=self.security, timeout=30)

    def close(self) -> None:
        # Scheduler and workers end together (faster than a signal each).
        try:
            with self.client() as c:
                c.shutdown()
        except Exception:
            for p in reversed(self.procs):
                p.terminate()
        for p in reversed(self.procs):
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    c = Cluster(tmp_path_factory.mktemp("cluster"), workers=2)
    yield c
    c.close()


def test_loopback_cluster_matches_the_command_and_a_second_run_does_nothing(
        videos, cluster, tmp_path):
    out, report = tmp_path / "out", tmp_path / "report.json"
    r = run_batch(str(videos / "list.txt"), str(out), "--scheduler", cluster.address,
                  "--report", str(report))
    assert r.returncode == 0, r.stderr
    assert tree(out) == tree(videos / "ref")
    rep = json.loads(report.read_text())
    assert [v["status"] for v in rep["videos"]] == ["done"] * len(GOOD)
    assert [(v["frames"], v["flows"]) for v in rep["videos"]] == [(g[3], g[3] - STEP) for g in GOOD]
    assert rep["summary"]["flows"] == sum(g[3] - STEP for g in GOOD)
    # Both workers took part.
    assert len({v["worker"] for v in rep["videos"]}) == 2

    stamps = {p: p.stat().st_mtime_ns for p in out.rglob("*")}
    r = run_batch(str(videos / "list.txt"), str(out), "--scheduler", cluster.address,
                  "--report", str(report))
    assert r.returncode == 0, r.stderr
    rep = json.loads(report.read_text())
    assert [(v["status"], v["frames"], v["flows"]) for v in rep["videos"]] == \
        [("skipped", 0, 0)] * len(GOOD)
    assert {p: p.stat().st_mtime_ns for p in out.rglob("*")} == stamps


def test_a_worker_killed_mid_video_loses_nothing(videos, cluster, tmp_path):
    out = tmp_path / "out"
    killed = {}

    def on_progress(event):
        # The first report of a long video that is not finished: its
        # worker process dies at once.
        if (not killed and event["kind"] == "pairs" and event["input"].endswith("long_a.mkv")
                and 1 <= event["pairs_done"] < event["pairs_total"] - 5):
            assert event["pid"] != os.getpid()
            os.kill(event["pid"], signal.SIGKILL)
            killed.update(event)

    with cluster.client() as client:
        records = batch.extract(["@" + str(videos / "list.txt")], out, client=client,
                                progress=on_progress, **API_OPTIONS)
    assert killed, "no report of long_a came in before it finished"
    assert [r["status"] for r in records] == ["done"] * len(GOOD)
    long_a = records[2]
    # Computed again by another worker process, from the pairs the killed
    # one had written.
    assert long_a["pid"] != killed["pid"]
    assert long_a["flows"] + long_a["flows_skipped"] == GOOD[2][3] - STEP
    assert tree(out) == tree(videos / "ref")


def test_seeded_inputs_on_the_cluster_are_the_commands(videos, cluster, tmp_path):
    """--seed-previous passes through: a task computes one whole input, its
    pairs in order with one estimator, so a video and a frame folder come out
    as pmflow_video --seed-previous writes them (seeded: not the unseeded
    flows, and recorded)."""
    frames = tmp_path / "frames"
    frames.mkdir()
    subprocess.run(["ffmpeg", "-v", "error", "-i", str(videos / "tilt.mkv"),
                    str(frames / "%05d.png")], check=True)
    listing = write_list(tmp_path, str(videos / "pan.mkv"), str(frames))
    ref, out = tmp_path / "ref", tmp_path / "out"
    subprocess.run([str(tool("PMFLOW_VIDEO_BIN")), "--quiet", "--seed-previous", *OPTIONS,
                    f"@{listing}", "-o", str(ref)], check=True)
    r = run_batch(str(listing), str(out), "--scheduler", cluster.address, "--seed-previous")
    assert r.returncode == 0, r.stderr
    got = tree(out)
    assert sorted(p.split("/")[0] for p in got if p.endswith(".done")) == ["frames", "pan"]
    assert got == tree(ref)
    assert b"seed_previous" in got["pan/.done"]
    unseeded = tree(videos / "ref" / "pan")
    flows = [p for p in unseeded if p.endswith(".flo")]
    # The first STEP pairs have nothing before them; the others are seeded.
    assert [got["pan/" + p] == unseeded[p] for p in sorted(flows)] == \
        [i < STEP for i in range(len(flows))]


def descendants(pid: int) -> List[int]:
    parents: Dict[int, int] = {}
    for d in Path("/proc").iterdir():
        try:
            parents[int(d.name)] = int((d / "stat").read_text().rsplit(")", 1)[1].split()[1])
        except (ValueError, OSError, IndexError):
            pass
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(c for c, parent in parents.items() if parent == p)
    return found


def listening_addresses(pids: List[int]) -> set:
    """The local addresses of the TCP sockets these processes listen on
    ("127.0.0.1", "0.0.0.0", "::1", ...), from /proc."""
    import ipaddress

    inodes = set()
    for pid in pids:
        try:
            for fd in Path(f"/proc/{pid}/fd").iterdir():
                link = os.readlink(fd)
                if link.startswith("socket:["):
                    inodes.add(link[8:-1])
        except OSError:
            pass
    found = set()
    for table, size in (("tcp", 4), ("tcp6", 16)):
        for line in Path(f"/proc/net/{table}").read_text().splitlines()[1:]:
            f = line.split()
            if f[3] == "0A" and f[9] in inodes:  # LISTEN
                raw = bytes.fromhex(f[1].split(":")[0])
                # Stored as 32-bit words in host (little-endian) order.
                raw = b"".join(raw[i : i + 4][::-1] for i in range(0, size, 4))
                found.add(str(ipaddress.ip_address(raw)))
    return found


def test_local_cluster_listens_on_loopback_reports_bad_videos_and_does_the_others(
        videos, tmp_path):
    out, report = tmp_path / "out", tmp_path / "report.json"
    proc = subprocess.Popen([str(BIN / "pmflow-batch"), "--quiet", *OPTIONS,
                             str(videos / "with_bad.txt"), str(out), "--workers", "2",
                             "--report", str(report)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    listening = set()
    while proc.poll() is None:
        listening |= listening_addresses(descendants(proc.pid))
        time.sleep(0.05)
    stdout, stderr = proc.communicate()
    r = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
    # The scheduler, the nannies and the workers listened; only on loopback.
    assert listening == {"127.0.0.1"}
    assert r.returncode == 1, r.stderr
    rep = json.loads(report.read_text())
    status = {Path(v["input"]).name: v for v in rep["videos"]}
    for name in BAD:
        assert status[name]["status"] == "failed"
        assert name in status[name]["error"]
        assert f"failed: {status[name]['input']}" in r.stdout
    assert rep["summary"]["failed"] == len(BAD) and rep["summary"]["done"] == len(GOOD)
    assert rep["scheduler"] == "local"
    # The local workers listen on loopback.
    assert {v["worker"].rsplit(":", 1)[0] for v in rep["videos"] if v["worker"]} == \
        {"tcp://127.0.0.1"}
    good = {k: v for k, v in tree(out).items() if not k.startswith(("garbage", "missing"))}
    assert good == tree(videos / "ref")


def test_tls_loopback_cluster(videos, tmp_path):
    if shutil.which("openssl") is None:
        pytest.skip("no openssl command")
    certs = tmp_path / "certs"
    certs.mkdir()

    def openssl(*args: str) -> None:
        subprocess.run(["openssl", *args], cwd=certs, check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "1", "-subj", "/CN=pmflow test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "node.key", "-out", "node.csr",
            "-subj", "/CN=localhost")
    (certs / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("x509", "-req", "-in", "node.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "node.pem", "-days", "1", "-extfile", "san.ext")
    tls = ["--tls-ca-file", str(certs / "ca.pem"), "--tls-cert", str(certs / "node.pem"),
           "--tls-key", str(certs / "node.key")]
    c = Cluster(tmp_path, workers=1, tls=tls)
    try:
        assert c.address.startswith("tls://")
        out = tmp_path / "out"
        r = run_batch(str(videos / "list.txt"), str(out), "--scheduler", c.address, *tls)
        assert r.returncode == 0, r.stderr
        assert tree(out) == tree(videos / "ref")
        # The same scheduler without certificates: refused before connecting.
        r = run_batch(str(videos / "list.txt"), str(out), "--scheduler", c.address)
        assert r.returncode == 2 and "needs --tls-ca-file" in r.stderr
    finally:
        c.close()


def test_an_exception_in_the_progress_callback_stops_the_extraction(videos, tmp_path):
    from pmflow import _pmflow

    def stop_at_second_pair(done, total):
        if done == 2:
            raise KeyboardInterrupt

    source = str(videos / "long_a.mkv")
    options = dict(API_OPTIONS, threads=1)
    with pytest.raises(KeyboardInterrupt):
        _pmflow.extract_video(source, str(tmp_path), options, stop_at_second_pair)
    assert not (tmp_path / "long_a" / ".done").exists()
    r = _pmflow.extract_video(source, str(tmp_path), options)
    assert r["ok"] and r["flows_skipped"] >= 2
    assert r["flows"] + r["flows_skipped"] == GOOD[2][3] - STEP
    assert tree(tmp_path / "long_a") == tree(videos / "ref" / "long_a")


@pytest.mark.parametrize("address, insecure, outcome", [
    ("tcp://127.0.0.1:8786", False, "ok"),
    ("tcp://localhost:8786", False, "ok"),
    ("tcp://[::1]:8786", False, "ok"),
    ("127.0.0.2:8786", False, "ok"),
    ("tcp://host.invalid:8786", False, "--insecure"),
    ("host.invalid:8786", False, "--insecure"),
    ("tcp://192.0.2.1:8786", False, "--insecure"),
    ("tcp://host.invalid:8786", True, "warns"),
    ("tls://host.invalid:8786", False, "needs --tls-ca-file"),
    ("ws://host.invalid:8786", False, "only tcp:// and tls://"),
])
def test_scheduler_addresses_that_are_refused(address, insecure, outcome):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if outcome in ("ok", "warns"):
            batch.check_scheduler_address(address, None, insecure)
        else:
            with pytest.raises(batch.BatchError, match=outcome):
                batch.check_scheduler_address(address, None, insecure)
    assert [str(w.message).split(" ")[0] for w in caught] == \
        (["connecting"] if outcome == "warns" else [])


def test_command_refuses_an_open_remote_scheduler_before_connecting(tmp_path):
    (tmp_path / "list.txt").write_text("a.mkv\n")
    start = time.monotonic()
    r = run_batch(str(tmp_path / "list.txt"), str(tmp_path / "out"),
                  "--scheduler", "tcp://host.invalid:8786")
    assert r.returncode == 2
    assert "refusing the unencrypted scheduler address tcp://host.invalid:8786" in r.stderr
    assert "--insecure" in r.stderr
    assert not (tmp_path / "out").exists()
    assert time.monotonic() - start < 30


def test_an_output_folder_a_worker_cannot_write_is_refused(videos, cluster, tmp_path):
    (tmp_path / "file").write_text("not a folder")
    r = run_batch(str(videos / "list.txt"), str(tmp_path / "file" / "out"),
                  "--scheduler", cluster.address)
    assert r.returncode == 2
    assert "is not writable from every worker" in r.stderr
    assert "file system" in r.stderr


@pytest.mark.parametrize("options, message", [
    ({"formats": "flo,gif"}, "formats"),
    ({"step": 0}, "step"),
    ({"resize": "64"}, "resize"),
    ({"colour": True}, "unknown option"),
    # Checked as the command checks them, nothing truncated, no raw
    # conversion error of the extension.
    ({"step": 1.5}, "step: expected an integer, got float"),
    ({"step": 2**40}, "step: expected 1 to 1000000, got 1099511627776"),
    ({"threads": True}, "threads: expected an integer, got bool"),
    ({"resize": (64.5, 48)}, "resize: expected an integer, got float"),
    ({"resize": 64}, "resize: expected 'WxH' or"),
    ({"bound": "3"}, "bound: expected a number, got str"),
    ({"bound": float("inf")}, "bound: expected a number above 0, at most 1e6, got inf"),
    ({"max_flow": float("nan")}, r"max_flow: expected 0 \(automatic\) or a number above 0"),
    ({"beta": -0.5}, "beta: expected a number from 0 to 1e6"),
    ({"preset": "best"}, 'unknown preset "best"; the presets are classic'),
    ({"preset": 1}, "preset: expected a str"),
    # The seeded search keeps its pairs' flows in flo files (a retried task
    # resumes from them).
    ({"seed_previous": 1}, "seed_previous: expected a bool, got int"),
    ({"seed_previous": True, "formats": "jpg"}, "seeding .* needs the flo format"),
])
def test_bad_options_fail_before_any_cluster_starts(tmp_path, options, message):
    with pytest.raises((ValueError, TypeError), match=message):
        batch.extract(["a.mkv"], tmp_path / "out", **options)
    assert not (tmp_path / "out").exists()


# (flag, value, accepted): one table of values held to the same verdict in
# pmflow_video, the Python option dict and pmflow-batch (all from the option
# table of video/pmflow_video_options.h).  Before the table, --short-side
# 2 and --max-flow 0 were taken by one of them and refused by another.
OPTION_VALUES = [
    ("--short-side", "0", True), ("--short-side", "2", False), ("--short-side", "4", True),
    ("--max-flow", "0", True), ("--max", "0", True), ("--max-flow", "-1", False),
    ("--max-flow", "2e6", False), ("--alpha", "0", True), ("--alpha", "1e7", False),
    ("--beta", "-0.5", False), ("--bound", "0", False), ("--bound", "0.25", True),
    ("--step", "0", False), ("--step", "1.5", False), ("--jpeg-quality", "100", True),
    ("--jpeg-quality", "101", False), ("--threads", "0", True), ("--threads", "-1", False),
    ("--resize", "8x8", True), ("--resize", "3x8", False), ("--format", "flo,mask", True),
    ("--format", "gif", False), ("--preset", "fast", True), ("--preset", "best", False),
    # A toggle: "on" is its flag alone, "off" its absence (True and False in
    # Python); "=X" is a value given with the flag, refused by the command
    # and pmflow-batch, and X (not a bool) by the Python dict.
    ("--seed-previous", "on", True), ("--seed-previous", "off", True),
    ("--seed-previous", "=on", False), ("--seed-previous", "=1", False),
]


def _arguments(kind: str, flag: str, value: str) -> List[str]:
    """The value as the command's and pmflow-batch's arguments."""
    if kind != "toggle":
        return [flag, value]
    return {"on": [flag], "off": []}.get(value, [flag + value])


def _python_value(kind: str, text: str):
    """The value as a Python caller writes it (not through the table)."""
    if kind == "toggle":
        if text in ("on", "off"):
            return text == "on"
        given = text[1:]  # "=X": X as a caller might write it, "on" or 1
        return int(given) if given.isdigit() else given
    if kind == "size":
        return tuple(int(side) for side in text.split("x"))
    if kind == "integer":
        return int(text) if text.lstrip("-").isdigit() else float(text)
    return float(text) if kind == "number" else text


@pytest.mark.parametrize("flag, value, accepted", OPTION_VALUES,
                         ids=[f"{f}={v}" for f, v, _ in OPTION_VALUES])
def test_the_command_python_and_pmflow_batch_take_the_same_values(
        tmp_path, capsys, flag, value, accepted):
    row = next(r for r in pmflow.video_option_table() if flag in (r["flag"], r["alias"]))
    # pmflow_video: a refused value is a usage error (2) before anything
    # else; an accepted one gets as far as the missing input (1).
    arguments = _arguments(row["kind"], flag, value)
    command = subprocess.run([str(tool("PMFLOW_VIDEO_BIN")), *arguments,
                              str(tmp_path / "none.mkv"), "-o", str(tmp_path / "out")],
                             capture_output=True, text=True, timeout=60)
    assert command.returncode == (1 if accepted else 2), command.stderr
    # The Python option dict, with the value as a Python caller gives it.
    name = row["name"]
    options = {name: _python_value(row["kind"], value)}
    try:
        _pmflow.video_parameters(batch._video_options(options))
        python_accepted = True
    except (ValueError, TypeError) as e:
        python_accepted = False
        assert name in str(e) or "preset" in str(e)
    assert python_accepted == accepted
    # pmflow-batch: a refused value stops the argument parser (2, naming the
    # option); an accepted one gets as far as the missing list file.
    listing = tmp_path / "missing.txt"
    try:
        status = batch.main([str(listing), str(tmp_path / "out"), "--quiet", *arguments])
    except SystemExit as e:
        status = e.code
    err = capsys.readouterr().err
    assert status == 2
    assert ("missing.txt" in err) == accepted, err
    if not accepted:
        assert f"argument {row['flag']}" in err, err
    assert not (tmp_path / "out").exists()


def test_the_preset_is_recorded_as_pmflow_video_records_it():
    """The task's options hold the preset, recorded in the folder's
    parameters (a folder of another preset is then refused on resume)."""
    classic = _pmflow.video_parameters(batch._video_options({}))
    accurate = _pmflow.video_parameters(batch._video_options({"preset": "accurate"}))
    assert "preset" not in classic
    assert accurate == classic.replace("short_side 0\n", "short_side 0\npreset accurate\n")


def write_list(folder: Path, *names: str) -> Path:
    listing = folder / "list.txt"
    listing.write_text("".join(n + "\n" for n in names))
    return listing


@pytest.mark.parametrize("report, message", [
    ("missing/report.json", "missing does not exist"),
    ("plain/report.json", "plain is not a folder"),  # under a regular file
    ("folder", "is a folder"),
    ("list.txt", "is the list file"),
])
def test_a_report_that_could_not_be_written_is_refused_before_anything_runs(
        tmp_path, report, message):
    listing = write_list(tmp_path, "missing.mkv")
    (tmp_path / "plain").write_text("a file")
    (tmp_path / "folder").mkdir()
    before = tree(tmp_path)
    r = subprocess.run([str(BIN / "pmflow-batch"), "--quiet", "--workers", "1", str(listing),
                        str(tmp_path / "out"), "--report", str(tmp_path / report)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 2, r.stderr
    assert f"pmflow-batch: --report {tmp_path / report}: " in r.stderr and message in r.stderr
    assert "Traceback" not in r.stderr and r.stdout == ""
    # Nothing made: no output folder, no cluster's files, the list as it was.
    assert tree(tmp_path) == before and not (tmp_path / "out").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["folder", "list.txt", "plain"]


def test_a_report_that_fails_at_the_end_still_gets_the_summary(tmp_path, monkeypatch, capsys):
    listing = write_list(tmp_path, "a.mkv")
    (tmp_path / "reports").mkdir()
    (tmp_path / "reports" / "report.json").write_text("the older report\n")
    record = {"input": str(tmp_path / "a.mkv"), "output_dir": str(tmp_path / "out" / "a"),
              "status": "done", "error": "", "frames": 5, "flows": 4, "flows_skipped": 0,
              "seconds": 0.5, "worker": "tcp://127.0.0.1:1", "pid": 1}

    def extract_then_lose_the_folder(*args, **kwargs):
        # The report's folder goes away while the batch runs: its writing
        # fails for real at the end.
        shutil.rmtree(tmp_path / "reports")
        (tmp_path / "reports").write_text("now a file")
        return [record]

    monkeypatch.setattr(batch, "extract", extract_then_lose_the_folder)
    status = batch.main(["--quiet", str(listing), str(tmp_path / "out"),
                         "--report", str(tmp_path / "reports" / "report.json")])
    out, err = capsys.readouterr()
    assert status == 1
    assert "pmflow-batch: 1 inputs: 1 done, 0 already complete, 0 failed; 5 frames, 4 flows" in out
    assert (f"pmflow-batch: cannot write the report {tmp_path / 'reports' / 'report.json'}: "
            "Not a directory") in err
    assert (tmp_path / "reports").read_text() == "now a file"


def test_the_report_may_go_into_the_output_folder_the_batch_makes(tmp_path):
    # The report's folder is the output folder, which does not exist yet:
    # made first, not refused.  (The batch fails its one input.)
    listing = write_list(tmp_path, "missing.mkv")
    out = tmp_path / "out"
    r = subprocess.run([str(BIN / "pmflow-batch"), "--quiet", "--workers", "1", str(listing),
                        str(out), "--report", str(out / "report.json")],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 1, r.stderr
    rep = json.loads((out / "report.json").read_text())
    assert [v["status"] for v in rep["videos"]] == ["failed"]


@pytest.mark.parametrize("quiet", [True, False])
def test_ffmpeg_prints_nothing_of_its_own_in_the_workers(videos, tmp_path, quiet):
    # The mp4 preview's encoder (libx264) prints its settings at FFmpeg's
    # default log level: a dozen lines and more per video, from the worker
    # processes, whose standard error is the command's on a local cluster.
    listing = write_list(tmp_path, str(videos / "pan.mkv"), str(videos / "tilt.mkv"))
    r = subprocess.run([str(BIN / "pmflow-batch"), *(["--quiet"] if quiet else []),
                        "--format", "flo,mp4", "--workers", "1", str(listing),
                        str(tmp_path / "out")], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "pan" / "preview.mp4").stat().st_size > 0
    assert " @ 0x" not in r.stderr and "libx264" not in r.stderr
    if quiet:
        assert r.stderr == ""


class _Refused:
    """Stands for a part of Dask that cannot get what it needs."""

    def __init__(self, error: BaseException) -> None:
        self.error = error

    def __call__(self, *args, **kwargs):
        raise self.error


@pytest.mark.parametrize("error", [RuntimeError("can't start new thread"), MemoryError(),
                                   OSError(24, "Too many open files")],
                         ids=["thread", "memory", "files"])
def test_a_local_cluster_that_cannot_start_is_a_message(tmp_path, monkeypatch, capsys, error):
    listing = write_list(tmp_path, "a.mkv")
    monkeypatch.setattr(distributed, "LocalCluster", _Refused(error))
    status = batch.main(["--quiet", str(listing), str(tmp_path / "out"), "--workers", "1"])
    out, err = capsys.readouterr()
    assert status == 1 and out == ""
    assert err.startswith("pmflow-batch: cannot start the local cluster of 1 worker process: "
                          f"{type(error).__name__}")
    assert str(error) in err and len(err.splitlines()) == 1


def test_a_client_that_cannot_start_stops_the_cluster_it_had(tmp_path, monkeypatch, capsys):
    listing = write_list(tmp_path, "a.mkv")
    closed = []

    class Started:
        def __init__(self, *args, **kwargs):
            pass

        def close(self):
            closed.append(self)

    monkeypatch.setattr(distributed, "LocalCluster", Started)
    monkeypatch.setattr(distributed, "Client", _Refused(RuntimeError("can't start new thread")))
    status = batch.main(["--quiet", str(listing), str(tmp_path / "out"), "--workers", "2"])
    err = capsys.readouterr().err
    assert status == 1 and len(closed) == 1
    assert ("cannot start the local cluster of 2 worker processes: RuntimeError: can't start "
            "new thread") in err


def test_tasks_that_cannot_be_sent_are_a_message(videos, cluster, tmp_path, monkeypatch, capsys):
    monkeypatch.setattr(distributed.Client, "map", _Refused(MemoryError("no room for the tasks")))
    status = batch.main(["--quiet", str(videos / "list.txt"), str(tmp_path / "out"),
                         "--scheduler", cluster.address])
    err = capsys.readouterr().err
    assert status == 1
    assert err.startswith(f"pmflow-batch: cannot send the {len(GOOD)} tasks to the scheduler: "
                          "MemoryError: no room for the tasks")
    assert list((tmp_path / "out").iterdir()) == []
