"""Fixtures of the Python package's tests: generated frames, the command.

PMFLOW_BIN names the built ``pmflow`` command and PMFLOW_SAMPLE the built
``pmflow_sample`` (tools/test.sh sets both); the tests that need one skip
without it.  The shared data folder is <repo>/../shared/data/flow, or
PMFLOW_DATA_DIR.
"""

from __future__ import annotations

import os
import struct
import subprocess
import zlib
from pathlib import Path
from typing import Tuple

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
DATA = Path(os.environ.get("PMFLOW_DATA_DIR", REPO.parent / "shared" / "data" / "flow"))


def texture(h: int, w: int, seed: int) -> np.ndarray:
    """A smooth random colour texture, (h, w, 3) uint8."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    out = np.zeros((h, w, 3))
    for c in range(3):
        for _ in range(6):
            fx, fy, ph = rng.uniform(0.05, 0.6), rng.uniform(0.05, 0.6), rng.uniform(0, 6.3)
            out[..., c] += np.sin(fx * x + fy * y + ph)
    out = 128 + 20 * out + rng.normal(0, 6, (h, w, 3))
    return np.clip(out, 0, 255).astype(np.uint8)


def shifted_pair(h: int, w: int, dx: int, dy: int, seed: int) -> Tuple[np.ndarray, np.ndarray]:
    """Frame 1 and frame 2 = frame 1's content moved by (dx, dy) pixels."""
    m = 8
    big = texture(h + 2 * m, w + 2 * m, seed)
    f1 = big[m : m + h, m : m + w]
    f2 = big[m - dy : m - dy + h, m - dx : m - dx + w]
    return np.ascontiguousarray(f1), np.ascontiguousarray(f2)


def write_png(path: Path, rgb: np.ndarray) -> None:
    """An 8-bit RGB PNG of `rgb` ((h, w, 3) uint8), rows unfiltered."""
    h, w, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].tobytes() for y in range(h))

    def chunk(kind: bytes, body: bytes) -> bytes:
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
    path.write_bytes(data)


def tool(variable: str) -> Path:
    value = os.environ.get(variable, "")
    if not value:
        pytest.skip(f"{variable} is not set")
    return Path(value)


def run_command(frame1: Path, frame2: Path, out: Path, preset: str = "classic") -> Tuple[bytes, Path]:
    """Runs the pmflow command (with --preset unless classic); the .flo bytes
    and the preview's path."""
    exe = tool("PMFLOW_BIN")
    flo, preview = out / "cmd.flo", out / "cmd.png"
    env = {k: v for k, v in os.environ.items() if not k.startswith("PMFLOW_")}
    head = [] if preset == "classic" else ["--preset", preset]
    subprocess.run([str(exe), *head, str(frame1), str(frame2), str(flo), str(preview)],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    return flo.read_bytes(), preview
