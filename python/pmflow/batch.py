"""The flow of many videos at once, as tasks on a Dask cluster.

    from pmflow import batch
    records = batch.extract(["a.mp4", "frames/b"], "out", formats="flo,jpg")
    # one dict per input: status "done", "skipped" or "failed", frames, flows, ...

or, from the shell, ``pmflow-batch list.txt out/`` (see ``main``).  Each input
(a video file, a folder of frames or a printf pattern of frame files) is one
task; the task runs the same extraction as the ``pmflow_video`` command, in
the worker's process, without the interpreter lock, into
``out/<input name>/``.  The outputs are those of ``pmflow_video`` byte for
byte: files written whole or not at all, a ``.done`` marker last.  A task that
runs again (retried, rescheduled after a worker was lost, or a whole batch
started again) skips a complete folder and the finished pairs of an
incomplete one.

Without a client the batch starts a local cluster: worker processes on this
machine that listen on 127.0.0.1 only.  With a client (or ``--scheduler`` on
the command line) it runs on that cluster; every worker must then see the
inputs and the output folder at the same paths (a shared file system): the
batch checks at the start that each worker can write into the output folder.

Needs Dask distributed: ``pip install 'pmflow[batch]'``.  ``import pmflow``
itself does not.
"""

from __future__ import annotations

import argparse
import errno
import ipaddress
import json
import os
import stat
import sys
import tempfile
import threading
import time
import uuid
import warnings
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

from . import _pmflow

try:
    import distributed
    from distributed.comm import parse_address, parse_host_port
    from distributed.security import Security
except ImportError as _error:  # pragma: no cover - depends on the environment
    raise ImportError(
        "pmflow.batch needs Dask distributed: pip install 'pmflow[batch]' "
        f"(or dask[distributed]); {_error}"
    ) from _error

__all__ = ["BatchError", "BatchStopped", "extract", "check_scheduler_address", "main"]

PathLike = Union[str, "os.PathLike[str]"]

# The extraction options of the video command, as keyword arguments: the
# names of its option table (video/pmflow_video_options.h), which gives the
# command-line flags, ranges, defaults and help of pmflow-batch too.
_OPTION_TABLE = tuple(_pmflow.video_option_table())
_OPTION_KEYS = tuple(row["name"] for row in _OPTION_TABLE)

# Pair reports from a task go out at most this often (seconds), and always
# for its first and last pair.
_REPORT_INTERVAL = 0.2


class BatchError(RuntimeError):
    """A batch that could not start: a refused address, an unreachable
    scheduler, an output folder that a worker cannot write into."""


class BatchStopped(RuntimeError):
    """A batch that could not start or go on for want of something of the
    machine or the cluster (a thread, memory, a process, a socket): the
    local cluster did not start, or the tasks could not be sent.  The
    cause is chained (__cause__) and named in the message."""


# --------------------------------------------------------------------------
# On the workers

def _check_output(out_dir: str) -> str:
    """Runs on a worker: creates out_dir and a file in it, then removes the
    file.  Returns "" when that worked, else the reason."""
    try:
        os.makedirs(out_dir, exist_ok=True)
        fd, path = tempfile.mkstemp(prefix=".pmflow_batch_check_", dir=out_dir)
        os.close(fd)
        os.unlink(path)
    except OSError as e:
        return str(e)
    return ""


def _extract_task(index: int, source: str, out_dir: str, options: Dict[str, Any],
                  topic: str) -> Dict[str, Any]:
    """One input into out_dir/<name>/, on a worker.

    Pair progress goes to the client through the scheduler's event log
    (Worker.log_event on `topic`; the client subscribes to it): fire and
    forget, so a slow client never holds up a task.
    """
    worker = distributed.get_worker()
    pid = os.getpid()
    last = [0.0]

    def report(done: int, total: int) -> None:
        now = time.monotonic()
        if done == 1 or done == total or now - last[0] >= _REPORT_INTERVAL:
            last[0] = now
            worker.log_event(topic, {"index": index, "pairs_done": done, "pairs_total": total,
                                     "worker": worker.address, "pid": pid})

    record = _pmflow.extract_video(source, out_dir, options, report)
    record["worker"] = worker.address
    record["pid"] = pid
    return record


# --------------------------------------------------------------------------
# Addresses and security

def _is_loopback(host: str) -> bool:
    """True for "localhost" and loopback IP literals.  Nothing is resolved:
    a name that might point anywhere is not loopback."""
    if host.lower() == "localhost":
        return True
    try:
        return ipaddress.ip_address(host.strip("[]")).is_loopback
    except ValueError:
        return False


def check_scheduler_address(address: str, security: Optional[Security] = None,
                            insecure: bool = False) -> None:
    """Refuses addresses that would let others run code on the cluster.

    A Dask scheduler runs whatever its clients send it.  ``tls://`` needs
    certificates (``security``); plain ``tcp://`` (or no scheme) is accepted
    for a loopback host, and for any other host only with ``insecure=True``,
    which warns.  Raises BatchError otherwise.  Host names are not resolved.
    """
    try:
        scheme, location = parse_address(address)
        host, _ = parse_host_port(location, default_port=8786)
    except (ValueError, TypeError) as e:
        raise BatchError(f"scheduler address {address!r}: {e}") from e
    if scheme == "tls":
        if security is None:
            raise BatchError(f"scheduler address {address}: tls:// needs --tls-ca-file, "
                             "--tls-cert and --tls-key")
        return
    if scheme != "tcp":
        raise BatchError(f"scheduler address {address}: only tcp:// and tls:// are supported")
    if security is not None:
        raise BatchError(f"scheduler address {address}: certificates given for a plain tcp:// "
                         "address; use tls://")
    if _is_loopback(host):
        return
    if not insecure:
        raise BatchError(
            f"refusing the unencrypted scheduler address {address}: anyone who can reach a "
            "Dask scheduler can run code on its workers.  Use tls:// with --tls-ca-file, "
            "--tls-cert and --tls-key, or --insecure on a network you trust")
    warnings.warn(f"connecting to {address} without encryption or authentication (--insecure): "
                  "anyone who can reach the scheduler can run code on its workers",
                  stacklevel=2)


def tls_security(ca_file: str, cert: str, key: str) -> Security:
    """A client's Security for a TLS cluster: these certificates, encryption
    required."""
    for name, path in (("CA file", ca_file), ("certificate", cert), ("key", key)):
        if not os.path.isfile(path):
            raise BatchError(f"TLS {name} {path}: no such file")
    return Security(tls_ca_file=ca_file, tls_client_cert=cert, tls_client_key=key,
                    require_encryption=True)


# --------------------------------------------------------------------------
# Options

def _video_options(options: Dict[str, Any], quiet: bool = True) -> Dict[str, Any]:
    """The keyword options as the extension's option dict (checked there).

    quiet: FFmpeg's own log in the tasks at pmflow_video's level for
    --quiet (nothing), else its errors only, as pmflow_video prints them."""
    unknown = sorted(set(options) - set(_OPTION_KEYS))
    if unknown:
        raise TypeError(f"unknown option(s): {', '.join(unknown)}; "
                        f"expected some of {', '.join(_OPTION_KEYS)}")
    out: Dict[str, Any] = {}
    for key, value in options.items():
        if value is None:
            continue
        if key == "formats" and not isinstance(value, str):
            value = ",".join(value)
        if key == "resize":
            if isinstance(value, str):
                try:
                    value = _pmflow.video_option_value("resize", value)
                except ValueError as e:
                    raise ValueError(f"resize: {e}, got {value!r}") from None
            if not isinstance(value, (tuple, list)) or len(value) != 2:
                raise TypeError(f"resize: expected 'WxH' or (w, h), got {value!r}")
            # Checked as integers by the extension: nothing truncated here.
            out["resize_w"], out["resize_h"] = value[0], value[1]
            continue
        out[key] = value
    # One estimator thread per task: a worker runs one task per thread, so
    # the cores are used by videos side by side (as pmflow_video uses them:
    # pairs side by side, one thread each).
    out.setdefault("threads", 1)
    out["quiet"] = bool(quiet)
    _pmflow.video_parameters(out)  # ValueError for a bad value, before any task
    return out


# --------------------------------------------------------------------------
# Progress

class _Progress:
    """Videos and pairs done, from task results and the workers' pair
    reports; drawn on a stream (a bar on a terminal, else a line every few
    seconds) and/or passed to a callback."""

    def __init__(self, inputs: Sequence[str], stream, callback) -> None:
        self.n = len(inputs)
        self.inputs = inputs
        self.stream = stream
        self.callback = callback
        self.tty = bool(stream is not None and hasattr(stream, "isatty") and stream.isatty())
        self.lock = threading.Lock()
        self.done = [0] * self.n
        self.total = [-1] * self.n
        self.finished = 0
        self.failed = 0
        self.skipped = 0  # pairs of finished inputs whose files were there already
        self.start = time.monotonic()
        self.last_draw = 0.0

    def on_event(self, event) -> None:
        msg = event[1] if isinstance(event, tuple) else event
        if not isinstance(msg, dict) or not 0 <= msg.get("index", -1) < self.n:
            return
        i = msg["index"]
        with self.lock:
            self.done[i] = max(self.done[i], int(msg["pairs_done"]))
            self.total[i] = int(msg["pairs_total"])
        if self.callback:
            self.callback(dict(msg, kind="pairs", input=self.inputs[i]))
        self.draw()

    def on_record(self, i: int, record: Dict[str, Any]) -> None:
        with self.lock:
            self.finished += 1
            self.skipped += record.get("flows_skipped", 0)
            if record["status"] == "failed":
                self.failed += 1
                # Its pairs will not come: out of the total.
                self.total[i] = self.done[i]
            else:
                self.done[i] = self.total[i] = record["flows"] + record["flows_skipped"]
        if self.callback:
            self.callback(dict(record, kind="video", index=i))
        if record["status"] == "failed" and self.stream is not None:
            self._clear()
            print(f"pmflow-batch: failed: {record['input']}: {record['error']}", file=self.stream)
        self.draw(force=True)

    def text(self) -> str:
        with self.lock:
            done = sum(self.done)
            known = [t for t in self.total if t >= 0]
            unknown = self.n - len(known)
            total = sum(known)
            elapsed = time.monotonic() - self.start
            # Pairs of running inputs count as computed until their task
            # says how many it found done.
            rate = (done - self.skipped) / elapsed if elapsed > 0 else 0.0
            s = f"videos {self.finished}/{self.n}"
            if self.failed:
                s += f" ({self.failed} failed)"
            s += f"  pairs {done}/{total}" + ("+?" if unknown else "")
            s += f"  {rate:.1f} pairs/s"
            if rate > 0 and not unknown and total > done:
                left = int((total - done) / rate)
                s += f"  {left // 60}:{left % 60:02d} left"
            return s

    def _clear(self) -> None:
        if self.tty:
            self.stream.write("\r\033[K")

    def draw(self, force: bool = False) -> None:
        if self.stream is None:
            return
        now = time.monotonic()
        if not force and now - self.last_draw < (0.1 if self.tty else 5.0):
            return
        if not self.tty and force and now - self.last_draw < 5.0 and self.finished < self.n:
            return
        self.last_draw = now
        if self.tty:
            self.stream.write("\r\033[K" + self.text())
        else:
            self.stream.write(self.text() + "\n")
        self.stream.flush()

    def close(self) -> None:
        if self.stream is not None and self.tty:
            self.stream.write("\n")
            self.stream.flush()


# --------------------------------------------------------------------------
# The batch

def _failed(source: str, out_dir: str, error: str) -> Dict[str, Any]:
    name = _pmflow.video_output_name(source)
    return {"input": source, "output_dir": os.path.join(out_dir, name), "status": "failed",
            "error": error, "frames": 0, "flows": 0, "flows_skipped": 0, "seconds": 0.0,
            "worker": "", "pid": 0}


_RECORD_KEYS = ("input", "output_dir", "status", "error", "frames", "flows", "flows_skipped",
                "seconds", "worker", "pid")


def _record(raw: Dict[str, Any]) -> Dict[str, Any]:
    """A task's result as the record of its input (keys in _RECORD_KEYS)."""
    status = "failed" if not raw["ok"] else ("skipped" if raw["skipped_complete"] else "done")
    return {k: (status if k == "status" else raw[k]) for k in _RECORD_KEYS}


def _dashboard_link(client) -> Optional[str]:
    """The address of the cluster's dashboard, None without one."""
    try:
        return client.dashboard_link
    except Exception:  # a scheduler without a dashboard has no such service
        return None


def _check_workers(client, out_dir: str) -> None:
    """Every worker must be able to write into out_dir."""
    try:
        client.wait_for_workers(1, timeout=60)
    except Exception as e:  # distributed raises TimeoutError or its own
        raise BatchError(f"no worker joined the scheduler within 60 s: {e}") from e
    try:
        answers = client.run(_check_output, out_dir)
    except Exception as e:
        raise BatchError(f"cannot run on the workers (is pmflow[batch] installed in their "
                         f"environment?): {type(e).__name__}: {e}") from e
    bad = {w: reason for w, reason in answers.items() if reason}
    if bad:
        lines = "; ".join(f"{w}: {reason}" for w, reason in sorted(bad.items()))
        raise BatchError(f"the output folder {out_dir} is not writable from every worker "
                         f"({lines}).  Inputs and outputs must be on a file system that every "
                         "worker reads and writes at the same paths")


def extract(sources: Iterable[PathLike], out_dir: PathLike, *, client=None,
            workers: Optional[int] = None, retries: int = 2, dashboard: bool = False,
            progress: Union[bool, Callable[[Dict[str, Any]], None], None] = None,
            **options: Any) -> List[Dict[str, Any]]:
    """Extracts the flow of every source into out_dir/<source name>/.

    sources: video files, folders of frames, printf patterns of frame files,
    or "@list.txt" (its lines, as the video command reads them: each
    trimmed and taken literally, with no quotes, ~ or $VAR; a relative line
    relative to the list file's folder, not the current folder).  Two sources that would share an output folder are
    refused.  Paths are made absolute here: workers must see them, and
    out_dir, at the same paths.

    client: a distributed.Client to run on; None starts a local cluster of
    `workers` processes (default: one per core) with one thread each,
    listening on 127.0.0.1 only, and closes it at the end (dashboard=True
    gives it a dashboard on 127.0.0.1, whose address is printed).

    options: the names of pmflow.video_option_table() (pmflow_video's
    options; their ranges and defaults are there): formats
    ("flo,kitti,npy,npy-video,jpg,png,mp4,backward,mask,cost" or a list),
    preset ("classic", "accurate" or "fast"), step, resize ("WxH" or
    (w, h)), short_side (0: off), bound, max_flow (0: automatic),
    jpeg_quality, alpha, beta (the mask's constants), threads (estimator
    threads per task; default 1: a worker runs one task per thread),
    seed_previous (a bool: each pair seeded with the previous pair's flow;
    a task computes its input's pairs in order, so it needs only the flo
    format).

    retries: times a task that raised is run again.  A task on a worker
    that died is rescheduled by the scheduler (up to its
    distributed.scheduler.allowed-failures).

    progress: True draws a progress bar on standard error; a callable gets
    a dict per report: kind "pairs" (index, input, pairs_done, pairs_total,
    worker, pid) or kind "video" (a finished source's record).

    Returns one record per source, in order: input, output_dir, status
    ("done", "skipped" when already complete, "failed"), error, frames,
    flows (computed now), flows_skipped (found complete), seconds, worker.
    A failed source does not stop the others.
    """
    video_options = _video_options(options, quiet=progress is not True)
    out_dir = os.path.abspath(os.fspath(out_dir))
    args = [os.fspath(s) for s in sources]
    args = [("@" + os.path.abspath(a[1:])) if a.startswith("@") else os.path.abspath(a)
            for a in args]
    try:
        inputs = _pmflow.video_expand_inputs(args)
    except ValueError as e:
        raise BatchError(str(e)) from e
    inputs = [os.path.abspath(i) for i in inputs]

    stream = sys.stderr if progress is True else None
    callback = progress if callable(progress) else None
    cluster = None
    own_client = client is None
    if own_client:
        from distributed import Client, LocalCluster

        # The workers will be on this machine: the output folder is checked
        # here first, before any process starts.
        reason = _check_output(out_dir)
        if reason:
            raise BatchError(f"the output folder {out_dir} cannot be written: {reason}")
        n = workers if workers else (os.cpu_count() or 1)
        try:
            # Everything on loopback, ports chosen by the system: the
            # scheduler's HTTP server (which it starts even without the
            # dashboard, by default on port 8787) included.
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   host="127.0.0.1",
                                   dashboard_address="127.0.0.1:0" if dashboard else None,
                                   scheduler_kwargs={"dashboard": dashboard,
                                                     "dashboard_address": "127.0.0.1:0"})
            client = Client(cluster)
        except BaseException as e:
            # A thread, a process, memory or a socket that could not be had:
            # what did start is stopped, and the cause said in words.
            if cluster is not None:
                _close_quietly(cluster)
            if not isinstance(e, Exception):
                raise
            raise BatchStopped(f"cannot start the local cluster of {n} worker process"
                               f"{'' if n == 1 else 'es'}: {type(e).__name__}: {e}") from e
    try:
        # A scheduler reports its HTTP server's address whether or not it
        # serves the dashboard there (dask scheduler --no-dashboard).
        link = _dashboard_link(client) if (dashboard or not own_client) else None
        if link and stream is not None:
            print(f"pmflow-batch: Dask dashboard {link}"
                  + ("" if own_client else " (when the scheduler runs one)"), file=stream)
        _check_workers(client, out_dir)
        return _run(client, inputs, out_dir, video_options, retries,
                    _Progress(inputs, stream, callback))
    finally:
        if own_client:
            _close_quietly(client)
            _close_quietly(cluster)


def _close_quietly(thing) -> None:
    """Closes a cluster or client that is being given up on; a failure to
    close it is not the error to report."""
    try:
        thing.close()
    except Exception:
        pass


def _run(client, inputs: List[str], out_dir: str, options: Dict[str, Any], retries: int,
         prog: _Progress) -> List[Dict[str, Any]]:
    topic = f"pmflow-batch-{uuid.uuid4().hex}"
    client.subscribe_topic(topic, prog.on_event)
    n = len(inputs)
    futures = []
    try:
        # One message for the whole list, keys unique to this batch;
        # as_completed follows them without rescanning the pending ones
        # (lists of hundreds of thousands of inputs).
        try:
            futures = client.map(_extract_task, range(n), inputs, [out_dir] * n,
                                 [options] * n, [topic] * n,
                                 key=[f"pmflow-video-{i}-{topic[-12:]}" for i in range(n)],
                                 retries=retries, pure=False)
        except Exception as e:
            raise BatchStopped(f"cannot send the {n} tasks to the scheduler: "
                               f"{type(e).__name__}: {e}") from e
        index = {f.key: i for i, f in enumerate(futures)}
        records: List[Optional[Dict[str, Any]]] = [None] * n
        for f in distributed.as_completed(futures):
            i = index[f.key]
            if f.status == "finished":
                record = _record(f.result())
            else:
                e = f.exception()
                record = _failed(inputs[i], out_dir, f"{type(e).__name__}: {e}")
            f.release()
            records[i] = record
            prog.on_record(i, record)
        prog.close()
        return [r for r in records if r is not None]
    except BaseException:
        prog.close()
        client.cancel(futures)
        raise
    finally:
        try:
            client.unsubscribe_topic(topic)
        except Exception:
            pass


# --------------------------------------------------------------------------
# The command

def _summary(records: List[Dict[str, Any]], seconds: float) -> Dict[str, Any]:
    count = {s: sum(1 for r in records if r["status"] == s) for s in ("done", "skipped", "failed")}
    return {"videos": len(records), **count,
            "frames": sum(r.get("frames", 0) for r in records),
            "flows": sum(r.get("flows", 0) for r in records),
            "flows_skipped": sum(r.get("flows_skipped", 0) for r in records),
            "seconds": round(seconds, 3)}


def _report_target(path: str) -> Tuple[str, bool]:
    """Where the report goes: (the file to replace, False), the file a
    symbolic link names included; or (path, True) for an existing device or
    named pipe (/dev/stdout), written in place, as pmflow_video writes its
    outputs."""
    path = os.path.abspath(path)
    try:
        mode = os.stat(path).st_mode
    except OSError:  # none yet, a dangling link (the file it names), a missing folder
        return os.path.realpath(path), False
    if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
        return path, True
    return os.path.realpath(path), False


def _check_report(path: str, list_file: str, out_dir: str) -> None:
    """Refuses, before anything runs, a report that could not be written at
    the end: a folder's name, a missing folder or one that cannot be
    written, a name the file system refuses, the list file itself.  Nothing
    is left behind by the check.  The output folder is made first when the
    report goes straight into it (it would be made by the batch anyway)."""
    target, in_place = _report_target(path)
    where = f"--report {path}"
    if in_place:
        return
    if os.path.isdir(target):
        raise BatchError(f"{where}: is a folder; give a file name for the report")
    if os.path.exists(list_file) and os.path.exists(target) and os.path.samefile(target, list_file):
        raise BatchError(f"{where}: is the list file; it is not overwritten")
    folder = os.path.dirname(target)
    if folder == os.path.abspath(out_dir) and not os.path.lexists(folder):
        try:
            os.makedirs(folder)
        except OSError as e:
            raise BatchError(f"{where}: cannot make its folder {folder}: {e.strerror}") from e
    if not os.path.isdir(folder):
        what = "does not exist" if not os.path.lexists(folder) else "is not a folder"
        raise BatchError(f"{where}: the folder {folder} {what}")
    try:
        # What the report's writing will do: a temporary file in the
        # folder, and the name itself, when there is no such file yet.
        fd, tmp = tempfile.mkstemp(prefix=".report_", suffix=".tmp", dir=folder)
        os.close(fd)
        os.unlink(tmp)
        if not os.path.lexists(target):
            fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
            os.close(fd)
            os.unlink(target)
    except OSError as e:
        raise BatchError(f"{where}: cannot be written: {e.strerror or e}") from e


def _write_report(path: str, report: Dict[str, Any]) -> None:
    """The JSON report, whole or not at all: written under a temporary name
    beside it and renamed over it (an older report stays as it was after a
    failure).  Raises OSError."""
    text = json.dumps(report, indent=1) + "\n"
    target, in_place = _report_target(path)
    if in_place:
        with open(target, "w") as f:
            f.write(text)
        return
    if os.path.isdir(target):
        raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), target)
    fd, tmp = tempfile.mkstemp(prefix=".report_", suffix=".tmp", dir=os.path.dirname(target))
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _add_option(group, row: Dict[str, Any]) -> None:
    """One extraction option of the table as an argument: its value parsed
    as pmflow_video parses it (the same values accepted and refused, with
    the range in the message)."""
    name = row["name"]
    flags = [row["flag"]] + ([row["alias"]] if row["alias"] else [])
    if row["kind"] == "toggle":
        # A flag without a value, as the command's; off unless given (None:
        # left to the option dict's default, as the options not given).
        # Each task computes one whole input in order with one estimator
        # (_extract_task): seed_previous needs nothing more of the batch.
        group.add_argument(*flags, dest=name, action="store_true", default=None,
                           help=f"{row['help']} (default {row['default']})".replace("%", "%%"))
        return

    def value(text: str) -> Any:
        try:
            return _pmflow.video_option_value(name, text)
        except ValueError as e:
            raise argparse.ArgumentTypeError(f"{text!r}: {e}") from None

    value.__name__ = name  # argparse names the type in some messages
    notes = []
    if name == "threads":
        # A worker runs one task per thread: one estimator thread a task.
        notes.append("default 1: a worker runs one task per thread")
    elif row["default"]:
        notes.append(f"default {row['default']}")
    if row["range"]:
        notes.append(row["range"])
    help_text = "estimator threads per task" if name == "threads" else row["help"]
    # argparse formats help with %: a literal one is doubled.
    group.add_argument(*flags, dest=name, type=value, metavar=row["metavar"],
                       help=f"{help_text} ({'; '.join(notes)})".replace("%", "%%"))


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="pmflow-batch",
        description="Flow of every video or frame folder of a list, as tasks on a Dask cluster "
                    "(a local one by default).  Outputs as pmflow_video's: OUT/<name>/.",
        epilog="Exit status: 0 all inputs done or already complete, 1 some failed, the "
               "report could not be written at the end, or the cluster could not start or "
               "take the tasks (a thread, memory, a process), 2 nothing run (bad arguments, "
               "refused address, unreachable scheduler, output folder or report not "
               "writable).")
    p.add_argument("list", help="list file: one video, frame folder or pattern per line "
                   "(taken literally: no quotes, ~ or $VAR; relative to the list file's "
                   "folder; blank lines and # comments skipped)")
    p.add_argument("out", help="output folder (shared by every worker)")
    c = p.add_argument_group("cluster")
    c.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on this Dask scheduler (tls://HOST:PORT, or tcp:// on loopback); "
                        "default: a local cluster on 127.0.0.1")
    c.add_argument("--workers", type=int, metavar="N",
                   help="local cluster: worker processes (one thread each; default: cores)")
    c.add_argument("--dashboard", action="store_true",
                   help="local cluster: start the Dask dashboard on 127.0.0.1")
    c.add_argument("--tls-ca-file", metavar="FILE", help="CA certificate of the cluster")
    c.add_argument("--tls-cert", metavar="FILE", help="this client's certificate")
    c.add_argument("--tls-key", metavar="FILE", help="this client's private key")
    c.add_argument("--insecure", action="store_true",
                   help="allow a plain tcp:// scheduler that is not on loopback (unencrypted, "
                        "unauthenticated: whoever reaches it runs code on the workers)")
    c.add_argument("--retries", type=int, default=2, metavar="N",
                   help="runs again a task that raised, N times (default 2)")
    c.add_argument("--report", metavar="FILE", help="write a JSON report of every input")
    v = p.add_argument_group("extraction (as pmflow_video)")
    for row in _OPTION_TABLE:
        _add_option(v, row)
    v.add_argument("--quiet", action="store_true", help="no progress bar")
    return p


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = _parser().parse_args(argv)
    options = {k: getattr(args, k) for k in _OPTION_KEYS}
    tls = (args.tls_ca_file, args.tls_cert, args.tls_key)
    t0 = time.monotonic()
    client = None
    try:
        if args.report:
            _check_report(args.report, args.list, args.out)
        security = None
        if any(tls):
            if not all(tls):
                raise BatchError("TLS needs all of --tls-ca-file, --tls-cert and --tls-key")
            security = tls_security(*tls)
        if args.scheduler:
            if args.workers or args.dashboard:
                raise BatchError("--workers and --dashboard are for the local cluster, "
                                 "not with --scheduler")
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                check_scheduler_address(args.scheduler, security, args.insecure)
            for w in caught:
                print(f"pmflow-batch: warning: {w.message}", file=sys.stderr)
            _video_options(options)  # bad options fail before connecting
            try:
                client = distributed.Client(args.scheduler, security=security, timeout=30)
            except Exception as e:
                raise BatchError(f"cannot connect to the scheduler {args.scheduler}: "
                                 f"{type(e).__name__}: {e}") from e
        elif security is not None:
            raise BatchError("TLS options need --scheduler tls://HOST:PORT")
        records = extract(["@" + args.list], args.out, client=client, workers=args.workers,
                          retries=args.retries, dashboard=args.dashboard,
                          progress=not args.quiet, **options)
    except (BatchError, ValueError, TypeError) as e:
        print(f"pmflow-batch: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("pmflow-batch: interrupted; complete folders are kept, a new run resumes the "
              "others", file=sys.stderr)
        return 130
    except Exception as e:
        # A thread, memory, a process or a socket that could not be had, a
        # scheduler lost on the way: said in one line, not a traceback.
        what = str(e) if isinstance(e, BatchStopped) else f"{type(e).__name__}: {e}"
        print(f"pmflow-batch: {what}; complete folders are kept, a new run resumes the others",
              file=sys.stderr)
        return 1
    finally:
        if client is not None:
            _close_quietly(client)
    summary = _summary(records, time.monotonic() - t0)
    report_error = ""
    if args.report:
        try:
            _write_report(args.report, {
                "out_dir": os.path.abspath(args.out),
                "scheduler": args.scheduler or "local",
                "parameters": _pmflow.video_parameters(_video_options(options)),
                "summary": summary,
                "videos": records,
            })
        except OSError as e:
            report_error = e.strerror or str(e)
    s = summary
    print(f"pmflow-batch: {s['videos']} inputs: {s['done']} done, {s['skipped']} already "
          f"complete, {s['failed']} failed; {s['frames']} frames, {s['flows']} flows in "
          f"{s['seconds']:.1f} s")
    for r in records:
        if r["status"] == "failed":
            print(f"  failed: {r['input']}: {r['error']}")
    if report_error:
        print(f"pmflow-batch: cannot write the report {args.report}: {report_error} (the "
              f"outputs in {args.out} are kept)", file=sys.stderr)
        return 1
    return 1 if s["failed"] else 0


if __name__ == "__main__":
    sys.exit(main())
