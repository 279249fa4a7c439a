"""Dense optical flow between two frames, on NumPy arrays.

    import pmflow
    flow = pmflow.flow(frame1, frame2)        # (H, W, 2) float32: u, then v
    pmflow.write_flo("flow.flo", flow)

Frames are uint8 arrays of shape (H, W, 3) (RGB, or BGR with ``bgr=True``),
(H, W, 4) (the fourth byte, e.g. alpha, is ignored) or (H, W) (grey), 4 to
32767 pixels on a side.  The flow is the motion of each pixel of the first
frame into the second, in pixels: u along columns (to the right), v along
rows (downwards).  Pixels left without a flow hold a value above 1e9 in both
components, as in a .flo file.  The result is the same, byte for byte, as
the ``pmflow`` command's for the same frames, whatever the thread count.

Where the flow can be trusted::

    flow, cost = pmflow.flow(frame1, frame2, return_cost=True)  # cost: (H, W) float32
    back = pmflow.backward(frame1, frame2)                      # frame 2 -> frame 1
    mask = pmflow.consistency(flow, back)        # 255 consistent, 0 not, 128 leaves
    warped, valid = pmflow.warp(frame2, flow)    # frame 2 brought onto frame 1

The estimation runs without the interpreter lock, and estimations of
separate estimators run at the same time: two threads, each with its own
``flow`` call or ``Estimator``, compute side by side (the same bytes as one
call after the other).  One ``Estimator`` computes one pair at a time; calls
from several threads on the same one wait for each other.
"""

from __future__ import annotations

import math
import operator
import os
from typing import Any, Dict, List, Optional, Tuple, Union

import numpy as np


def _load_extension() -> Any:
    """Imports the extension with the worker threads' idle wait set.

    The OpenMP runtime reads OMP_WAIT_POLICY and GOMP_SPINCOUNT once, when
    it is loaded, which the extension's import does when nothing in the
    process loaded it before.  Unless the user set either variable, the
    import sees OMP_WAIT_POLICY=passive: idle workers sleep at once rather
    than spin, which keeps two threads faster than one on cores shared with
    other busy processes and costs nothing on an idle machine
    (docs/performance.md).  The variable is removed again afterwards, so
    the process's environment is the user's.
    """
    chose = "OMP_WAIT_POLICY" in os.environ or "GOMP_SPINCOUNT" in os.environ
    if not chose:
        os.environ["OMP_WAIT_POLICY"] = "passive"
    try:
        from . import _pmflow as extension
    finally:
        if not chose:
            os.environ.pop("OMP_WAIT_POLICY", None)
    return extension


_pmflow = _load_extension()

__all__ = [
    "PRESETS",
    "Estimator",
    "backward",
    "consistency",
    "evaluate",
    "flow",
    "flow_to_color",
    "read_flo",
    "read_kitti",
    "sparsification",
    "video_option_table",
    "warp",
    "write_flo",
    "write_kitti",
]
__version__ = "0.1.0"

PathLike = Union[str, "os.PathLike[str]"]

_FRAME_SHAPES = "(H, W), (H, W, 3) or (H, W, 4)"


def _describe(a: np.ndarray) -> str:
    return f"{a.dtype} {tuple(a.shape)}"


def _frame(name: str, img: object) -> np.ndarray:
    """The frame as an array the estimator reads in place, else a packed copy."""
    a = np.asarray(img)
    expected = f"{name}: expected uint8 array of shape {_FRAME_SHAPES}, got {_describe(a)}"
    if a.dtype != np.uint8:
        raise TypeError(expected)
    if not (a.ndim == 2 or (a.ndim == 3 and a.shape[2] in (3, 4))):
        raise ValueError(expected)
    channels = 1 if a.ndim == 2 else a.shape[2]
    packed = a.strides[1] == channels and (a.ndim == 2 or a.strides[2] == 1)
    if not packed or a.strides[0] < a.shape[1] * channels:
        # Pixels not packed within a row (a strided or channel-reversed
        # view), or rows overlapping or going upwards: read a copy.
        a = np.ascontiguousarray(a)
    return a


def _frames(img1: object, img2: object) -> Tuple[np.ndarray, np.ndarray]:
    a = _frame("img1", img1)
    b = _frame("img2", img2)
    if a.shape[:2] != b.shape[:2]:
        raise ValueError(
            f"img2: expected the size of img1, {a.shape[0]} x {a.shape[1]} (H x W), "
            f"got {b.shape[0]} x {b.shape[1]}"
        )
    return a, b


def _flow_array(name: str, flow: object) -> np.ndarray:
    a = np.asarray(flow)
    expected = f"{name}: expected float32 array of shape (H, W, 2), got {_describe(a)}"
    if a.dtype != np.float32:
        raise TypeError(expected)
    if a.ndim != 3 or a.shape[2] != 2 or a.shape[0] < 1 or a.shape[1] < 1:
        raise ValueError(expected)
    if a.shape[0] > _pmflow.max_side or a.shape[1] > _pmflow.max_side:
        raise ValueError(f"{name}: at most {_pmflow.max_side} pixels on a side, got {a.shape}")
    return np.ascontiguousarray(a)


def _mask_array(name: str, mask: object, shape: Tuple[int, int]) -> np.ndarray:
    a = np.asarray(mask)
    expected = f"{name}: expected bool or uint8 array of shape {shape}, got {_describe(a)}"
    if a.dtype != np.bool_ and a.dtype != np.uint8:
        raise TypeError(expected)
    if a.shape != shape:
        raise ValueError(expected)
    return np.ascontiguousarray(a != 0, dtype=np.uint8)


def _integer(name: str, value: object) -> int:
    """An integer argument: int or NumPy integer; bool, float and the rest
    raise TypeError (nothing is truncated or read as 1)."""
    if not isinstance(value, (bool, np.bool_)):
        try:
            return operator.index(value)
        except TypeError:
            pass
    raise TypeError(f"{name}: expected an integer, got {type(value).__name__} {value!r}")


PRESETS = ("classic", "accurate", "fast")
"""The presets every entry point takes: ``classic`` (the default, the
three-level PatchMatch method), ``accurate`` (the same search both ways,
the vectors the forward-backward check rejects refilled by an edge-aware
interpolation, then a variational refinement) and ``fast`` (classic's search
and level-1 refinement, then a variational refinement at level 1 and a
short one at full size instead of classic's full-size stages; about half
classic's time)."""


def _preset(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"preset: expected a str, got {type(value).__name__} {value!r}")
    if value not in PRESETS:
        raise ValueError(
            f'pmflow: unknown preset "{value}"; the presets are classic (the default), accurate and fast'
        )
    return value


def _estimator(width: object, height: object, threads: object, preset: object = "classic") -> Any:
    """The binding's estimator, the arguments checked here first: sizes and
    thread counts of any Python integer get the library's ValueError, not
    the binding's TypeError for a value beyond a C int."""
    w = _integer("width", width)
    h = _integer("height", height)
    t = _integer("threads", threads)
    lo, hi = _pmflow.min_side, _pmflow.max_side
    if w < lo or h < lo:
        raise ValueError(f"pmflow: frames must be at least {lo} x {lo} pixels; got {w} x {h}")
    if w > hi or h > hi:
        raise ValueError(
            f"pmflow: frames wider or higher than {hi} pixels are not supported; got {w} x {h}"
        )
    if t < 0:
        raise ValueError(f"pmflow: threads must be 0 (all cores) or more; got {t}")
    if t > _INT_MAX:
        raise ValueError(f"pmflow: threads must be at most {_INT_MAX}; got {t}")
    simd = _pmflow.simd_environment()
    if simd:
        # As the commands: a PMFLOW_SIMD that names no path of this CPU is
        # refused, not silently ignored.
        raise ValueError(f"pmflow: {simd}")
    return _pmflow.Estimator(w, h, t, _preset(preset))


_INT_MAX = 2**31 - 1
_FLOAT32_MAX = float(np.finfo(np.float32).max)


def _path(name: str, path: PathLike) -> str:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"{name}: expected a path (str or os.PathLike), got {type(path).__name__}")
    return os.fsdecode(os.fspath(path))


class Estimator:
    """Flow estimator for frames of one size, for sequences.

    Allocates its buffers once and reuses them for every pair it computes.
    ``threads`` is the number of worker threads of each computation (0: all
    cores); ``preset`` what it computes (see :data:`PRESETS`).  One estimator
    computes one pair at a time; calls from several threads wait for each
    other.
    """

    def __init__(self, width: int, height: int, threads: int = 0, preset: str = "classic") -> None:
        """Buffers for frames ``width`` x ``height`` pixels (4 to 32767 a side).

        Raises TypeError for a size or thread count that is not an integer
        (a float, a bool) or a preset that is not a str, ValueError for a
        size out of range, a negative thread count or an unknown preset.
        """
        self._est = _estimator(width, height, threads, preset)

    @property
    def width(self) -> int:
        """Frame width in pixels."""
        return self._est.width

    @property
    def height(self) -> int:
        """Frame height in pixels."""
        return self._est.height

    @property
    def threads(self) -> int:
        """Worker threads of a computation (0: all cores)."""
        return self._est.threads

    @property
    def preset(self) -> str:
        """What the estimator computes: "classic", "accurate" or "fast"."""
        return self._est.preset

    def compute(
        self, img1: np.ndarray, img2: np.ndarray, *, bgr: bool = False, return_cost: bool = False
    ) -> Any:
        """Flow from ``img1`` to ``img2``: a new (H, W, 2) float32 array (u, v).

        The frames are uint8 (H, W, 3), (H, W, 4) or (H, W) arrays of the
        estimator's size; ``bgr=True`` reads colour bytes in blue, green, red
        order (OpenCV's).  With ``return_cost=True`` the result is
        ``(flow, cost)``, see :func:`flow`; the flow is the same either way.
        Raises TypeError/ValueError for a wrong dtype, shape or size.
        """
        a, b = _frames(img1, img2)
        if a.shape[:2] != (self.height, self.width):
            raise ValueError(
                f"img1: expected {self.height} x {self.width} (H x W), the estimator's size, "
                f"got {a.shape[0]} x {a.shape[1]}"
            )
        return _compute(self._est, a, b, bool(bgr), bool(return_cost))

    def __repr__(self) -> str:
        return (
            f"pmflow.Estimator(width={self.width}, height={self.height}, threads={self.threads}, "
            f"preset={self.preset!r})"
        )


def _compute(est: Any, a: np.ndarray, b: np.ndarray, bgr: bool, return_cost: bool) -> Any:
    out = np.empty((a.shape[0], a.shape[1], 2), dtype=np.float32)
    if not return_cost:
        est.compute(a, b, out, bgr)
        return out
    cost = np.empty((a.shape[0], a.shape[1]), dtype=np.float32)
    est.compute_with_cost(a, b, out, cost, bgr)
    return out, cost


def flow(
    img1: np.ndarray,
    img2: np.ndarray,
    *,
    bgr: bool = False,
    threads: int = 0,
    return_cost: bool = False,
    preset: str = "classic",
) -> Any:
    """Optical flow from ``img1`` to ``img2``: a (H, W, 2) float32 array (u, v).

    ``img1`` and ``img2``: uint8 arrays of one size, (H, W, 3) RGB (BGR with
    ``bgr=True``), (H, W, 4) (fourth byte ignored) or (H, W) grey, 4 to 32767
    pixels a side; any strides (arrays whose rows hold packed pixels are
    read in place, others through a packed copy).  ``threads``: worker
    threads (0: all cores).  ``preset``: what is computed, "classic" (the
    default), "accurate" or "fast" (see :data:`PRESETS`); the bytes are those of the
    command's ``--preset``.  Unknown flow is above 1e9 in both components.

    With ``return_cost=True`` the result is ``(flow, cost)``: ``cost`` is a
    (H, W) float32 array, for every pixel the patch cost of the match the
    finest level's refinement kept (before the last smoothing passes): 0 for
    identical patches, about 1 for unrelated ones, lower is more
    trustworthy; NaN where unknown (the kept match lies outside ``img2``, or
    no sample of the patch weighs anything).  The flow is the same, byte for
    byte, as without it.  With "accurate", the cost is that of the forward
    search's match, before the fill and the refinement change the vectors;
    with "fast", that of the upsampled level-1 flow (its target truncated to
    whole pixels) before the variational refinement.

    Raises TypeError for a wrong dtype, ValueError for a wrong shape or size
    or an unknown preset.
    """
    a, b = _frames(img1, img2)
    est = _estimator(a.shape[1], a.shape[0], threads, preset)
    return _compute(est, a, b, bool(bgr), bool(return_cost))


def backward(
    img1: np.ndarray,
    img2: np.ndarray,
    *,
    bgr: bool = False,
    threads: int = 0,
    return_cost: bool = False,
    preset: str = "classic",
) -> Any:
    """Backward flow, from ``img2`` to ``img1``: exactly ``flow(img2, img1, ...)``.

    The same estimator with the frames swapped; pair it with the forward
    flow in :func:`consistency`.
    """
    return flow(img2, img1, bgr=bgr, threads=threads, return_cost=return_cost, preset=preset)


def _parameter(name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise TypeError(f"{name}: expected a number, got {type(value).__name__}")
    v = float(value)
    if not (math.isfinite(v) and v >= 0.0):
        raise ValueError(f"{name}: expected a finite number >= 0, got {value!r}")
    return v


def consistency(
    forward: np.ndarray,
    backward: np.ndarray,
    alpha: float = 0.01,
    beta: float = 0.5,
    *,
    return_residual: bool = False,
) -> Any:
    """Forward-backward consistency mask: (H, W) uint8, 255 / 0 / 128.

    ``forward`` (frame 1 to frame 2) and ``backward`` (frame 2 to frame 1,
    :func:`backward`) are (H, W, 2) float32 flows of one size.  For each
    pixel x with forward vector F, B is the backward flow read bilinearly at
    x + F (pixel centres at integer positions; pixels of weight 0 are not
    read), and the pixel is consistent (255) when

        |F + B|**2 <= alpha * (|F|**2 + |B|**2) + beta

    128 marks pixels whose x + F lies outside [0, W-1] x [0, H-1] (leaving
    the frame), 0 inconsistent ones and those whose F, or a backward vector
    the look-up reads, is unknown (above 1e9 or NaN).  With
    ``return_residual=True`` the result is ``(mask, residual)``: float32
    |F + B|**2 / (alpha (|F|**2 + |B|**2) + beta), at most 1 where
    consistent, +inf where unknown or leaving; larger is less trustworthy.
    """
    f = _flow_array("forward", forward)
    b = _flow_array("backward", backward)
    if f.shape != b.shape:
        raise ValueError(f"backward: expected the shape of forward, {f.shape}, got {b.shape}")
    a = _parameter("alpha", alpha)
    be = _parameter("beta", beta)
    mask = np.empty(f.shape[:2], dtype=np.uint8)
    residual = np.empty(f.shape[:2], dtype=np.float32)
    _pmflow.consistency(f, b, a, be, mask, residual)
    return (mask, residual) if return_residual else mask


def warp(image: np.ndarray, flow: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Backward warp of ``image`` (frame 2) towards frame 1: ``(warped, valid)``.

    ``warped[y, x] = image[y + v, x + u]`` read bilinearly, where (u, v) =
    ``flow[y, x]`` is the flow from frame 1 to frame 2; ``valid`` ((H, W)
    bool) is True where the flow is known and (x + u, y + v) lies inside
    [0, W-1] x [0, H-1]; ``warped`` is 0 elsewhere.  With the true flow,
    ``warped`` reproduces frame 1 where valid.  ``image``: (H, W) or
    (H, W, C), uint8 (result uint8, rounded) or float32/float64 (result
    float32).  Example, one row::

        >>> img = np.array([[10, 20, 30, 40]], np.float32)
        >>> f = np.zeros((1, 4, 2), np.float32); f[..., 0] = 1  # every pixel moves 1 right
        >>> pmflow.warp(img, f)
        (array([[20., 30., 40.,  0.]], dtype=float32), array([[ True,  True,  True, False]]))
    """
    f = _flow_array("flow", flow)
    a = np.asarray(image)
    expected = (
        f"image: expected uint8 or float array of shape {f.shape[:2]} or "
        f"{f.shape[:2] + ('C',)}, got {_describe(a)}"
    )
    if a.dtype == np.uint8:
        a = np.ascontiguousarray(a)
    elif a.dtype in (np.float32, np.float64):
        a = np.ascontiguousarray(a, dtype=np.float32)
    else:
        raise TypeError(expected)
    if a.ndim not in (2, 3) or a.shape[:2] != f.shape[:2] or (a.ndim == 3 and a.shape[2] < 1):
        raise ValueError(expected)
    out = np.empty(a.shape, dtype=a.dtype)
    valid = np.empty(f.shape[:2], dtype=np.uint8)
    _pmflow.warp(a, f, out, valid)
    return out, valid.astype(bool)


def sparsification(
    error: np.ndarray,
    confidence: np.ndarray,
    *,
    higher_is_better: bool = False,
    steps: int = 20,
) -> Dict[str, object]:
    """How well ``confidence`` ranks ``error``: the sparsification curves.

    ``error``: per-pixel end-point error (any shape; NaN or negative = not
    scored).  ``confidence``: a signal of the same shape; by default larger
    means less trustworthy (a cost, a residual), ``higher_is_better=True``
    for the opposite.  NaN counts as least trustworthy.  Pixels are removed
    least trustworthy first, fractions 0, 1/steps, ..., (steps-1)/steps;
    ties in a fixed pseudo-random order.  Returns a dict: ``fractions``,
    ``curve`` (mean error left after each), ``oracle`` (removed by true
    error), ``random`` (fixed-seed random order), ``area``,
    ``oracle_area``, ``random_area`` (trapezoid rule over the fractions),
    ``pixels`` (scored).  The curves are pmflow_eval's.
    """
    e = np.asarray(error)
    c = np.asarray(confidence)
    if not np.issubdtype(e.dtype, np.floating):
        raise TypeError(f"error: expected a float array, got {_describe(e)}")
    if not (np.issubdtype(c.dtype, np.floating) or np.issubdtype(c.dtype, np.integer)):
        raise TypeError(f"confidence: expected a numeric array, got {_describe(c)}")
    if c.shape != e.shape:
        raise ValueError(f"confidence: expected the shape of error, {e.shape}, got {c.shape}")
    if isinstance(steps, bool) or not isinstance(steps, (int, np.integer)) or not 1 <= steps <= 1000:
        raise ValueError(f"steps: expected an integer from 1 to 1000, got {steps!r}")
    ef = np.ascontiguousarray(e, dtype=np.float32).ravel()
    cf = np.ascontiguousarray(c, dtype=np.float32).ravel()
    if higher_is_better:
        cf = -cf
    r = _pmflow.sparsification(ef, [cf], int(steps))
    return {
        "pixels": r["pixels"],
        "fractions": r["fractions"],
        "curve": r["curves"][0],
        "oracle": r["oracle"],
        "random": r["random"],
        "area": r["areas"][0],
        "oracle_area": r["oracle_area"],
        "random_area": r["random_area"],
    }


def read_flo(path: PathLike) -> np.ndarray:
    """Reads a .flo file as a (H, W, 2) float32 array (u, v).

    Raises OSError with the reason ("<path>: ...") when the file cannot be
    read or is not a valid .flo file.
    """
    return _pmflow.read_flo(_path("path", path))


def write_flo(path: PathLike, flow: np.ndarray) -> None:
    """Writes ``flow`` ((H, W, 2) float32, u then v) as a .flo file.

    The bytes are those the ``pmflow`` command writes for that flow.  The
    file is written under a temporary name beside ``path`` and renamed over
    it when complete, so a failure leaves an older file untouched.  The name
    must end in ".flo" (ValueError otherwise); write failures raise OSError
    "<path>: <reason>" with the system's errno (FileNotFoundError for a
    missing folder, IsADirectoryError for a folder's name, ...).
    """
    p = _path("path", path)
    f = _flow_array("flow", flow)
    if not p.endswith(".flo"):
        raise ValueError(f"path: a .flo file name must end in '.flo', got {p!r}")
    _pmflow.write_flo(p, f)


def read_kitti(path: PathLike) -> Tuple[np.ndarray, np.ndarray]:
    """Reads a KITTI flow PNG: ``(flow, valid)``.

    ``flow``: (H, W, 2) float32, u = (R - 2**15) / 64, v = (G - 2**15) / 64;
    pixels that are not valid hold 1e10 in both components.  ``valid``:
    (H, W) bool, True where B > 0.  Raises OSError with the reason when the
    file cannot be read or is not a 16-bit RGB(A) PNG.
    """
    f, valid = _pmflow.read_kitti(_path("path", path))
    return f, valid.astype(bool)


def write_kitti(path: PathLike, flow: np.ndarray, valid: Optional[np.ndarray] = None) -> None:
    """Writes ``flow`` as a KITTI flow PNG (16-bit RGB).

    R = u * 64 + 2**15, G = v * 64 + 2**15, each clamped to [0, 65535] and
    truncated to an integer as the KITTI development kit writes them (so
    components are stored to 1/64 px, rounded down, within +-512 px); B = 1
    where the pixel is valid.  Pixels where ``valid`` ((H, W) bool or uint8;
    None: all) is false, and pixels whose flow is unknown (NaN or above 1e9)
    are written invalid, 0 in all three.  Written under a temporary name and
    renamed when complete.  The name must end in ".png", as the command's
    PNG outputs must (ValueError otherwise); write failures raise OSError.
    """
    p = _path("path", path)
    f = _flow_array("flow", flow)
    if not p.endswith(".png"):
        raise ValueError(f"path: a KITTI flow file name must end in '.png', got {p!r}")
    if valid is None:
        v = np.ones(f.shape[:2], dtype=np.uint8)
    else:
        v = _mask_array("valid", valid, f.shape[:2])
    _pmflow.write_kitti(p, f, v)


def flow_to_color(flow: np.ndarray, max_flow: Optional[float] = None) -> np.ndarray:
    """Colour-wheel picture of ``flow``: a (H, W, 3) uint8 RGB array.

    Direction gives the hue, length the saturation.  With ``max_flow=None``
    or ``0`` (automatic, as in the C++ library and the commands' --max-flow)
    lengths are relative to the longest known vector of the field: the
    picture is the ``pmflow`` command's preview.  With ``max_flow`` (pixels,
    > 0) they are relative to that length, so that a sequence shares one
    scale; longer vectors keep full saturation, darkened to 3/4.  Unknown
    vectors are black.

    Raises TypeError for a ``max_flow`` that is not a number, ValueError for
    one that is not 0 or a finite length above 0 (negative, NaN, infinite,
    beyond float32, or so small that it is 0 as a float32: the library
    takes it as a float32).
    """
    f = _flow_array("flow", flow)
    m = 0.0
    if max_flow is not None:
        if isinstance(max_flow, (bool, np.bool_)) or not isinstance(
            max_flow, (int, float, np.integer, np.floating)
        ):
            raise TypeError(
                f"max_flow: expected a number (pixels) or None, got {type(max_flow).__name__}"
            )
        m = float(max_flow)
        if not (m == 0.0 or (math.isfinite(m) and 0.0 < m <= _FLOAT32_MAX
                             and np.float32(m) > 0.0)):
            raise ValueError(
                f"max_flow: expected a length above 0 pixels, 0 or None (automatic) (finite, "
                f"within float32), got {max_flow!r}"
            )
    out = np.empty((f.shape[0], f.shape[1], 3), dtype=np.uint8)
    _pmflow.flow_preview(f, m, out)
    return out


def video_option_table() -> List[Dict[str, Any]]:
    """The options of the video extraction (``pmflow_video``, ``pmflow-batch``
    and ``pmflow.batch.extract``), one dict per option from the table they
    all take their parsing and ranges from: name (the keyword of
    ``pmflow.batch.extract``), flag (the command's), alias (an older flag
    still taken, or None), kind ("integer", "number", "size", "formats" or
    "preset"), range (in words, "" for the kinds without one), default (as
    the command takes it, "" for none), metavar and help."""
    return [dict(row) for row in _pmflow.video_option_table()]


def evaluate(
    estimate: np.ndarray, truth: np.ndarray, mask: Optional[np.ndarray] = None
) -> Dict[str, object]:
    """Accuracy of ``estimate`` against ``truth`` (both (H, W, 2) float32).

    The library's scores (``pmflow::evaluate``), each name with its unit:
    ``size`` (W, H), ``scored_pixels``, ``unknown_estimates``, ``epe_px``
    (mean end-point error, pixels), ``aae_deg`` (mean angular error,
    degrees), ``outliers_fraction`` (KITTI's Fl: error > 3 px and > 5 % of
    the true length), ``above1_fraction``, ``above3_fraction``,
    ``above5_fraction`` (error > 1, 3, 5 px).  The fractions run from 0 to
    1; the ``pmflow_eval`` command prints them times 100, as
    ``fl_percent``, ``above1_percent``, ...  A pixel is scored where the
    truth is known (not above 1e9, not NaN) and ``mask`` ((H, W) bool or
    uint8; None: everywhere) is non-zero; an unknown estimate there counts
    as zero motion.  With no pixel scored the means and fractions are NaN.
    """
    e = _flow_array("estimate", estimate)
    t = _flow_array("truth", truth)
    if e.shape != t.shape:
        raise ValueError(f"truth: expected the shape of estimate, {e.shape}, got {t.shape}")
    m = None if mask is None else _mask_array("mask", mask, t.shape[:2])
    return _pmflow.score(e, t, m)
