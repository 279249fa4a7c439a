"""The Python package pmflow: estimation, layouts, errors, files, metrics."""

from __future__ import annotations

import errno
import hashlib
import math
import os
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import pmflow
from pmflow import _pmflow

from conftest import DATA, run_command, shifted_pair, tool, write_png

try:
    import cv2
except ImportError:  # OpenCV is optional
    cv2 = None


def flo_bytes(flow: np.ndarray) -> bytes:
    h, w, _ = flow.shape
    return b"PIEH" + struct.pack("<ii", w, h) + flow.astype("<f4").tobytes()


def check_command_match(tmp_path, f1, f2, flow, preset="classic"):
    """pmflow's flow, .flo and preview equal the command's for f1, f2 (PNG files)."""
    cmd_flo, preview = run_command(f1, f2, tmp_path, preset)
    assert flo_bytes(flow) == cmd_flo
    ours = tmp_path / "ours.flo"
    pmflow.write_flo(ours, flow)
    assert ours.read_bytes() == cmd_flo
    # The command pads the preview's rows to a multiple of 4 pixels.
    shown = _pmflow.read_image(str(preview))[:, : flow.shape[1]]
    assert np.array_equal(pmflow.flow_to_color(flow), shown)


@pytest.mark.parametrize("h, w, dx, dy", [(48, 64, 2, 1), (41, 67, -3, 2)])
def test_generated_pairs_match_the_command(tmp_path, h, w, dx, dy):
    a, b = shifted_pair(h, w, dx, dy, seed=h)
    write_png(tmp_path / "f1.png", a)
    write_png(tmp_path / "f2.png", b)
    flow = pmflow.flow(a, b)
    assert flow.shape == (h, w, 2) and flow.dtype == np.float32
    # The estimate finds the motion over most of the frame.
    assert np.median(flow[..., 0]) == pytest.approx(dx, abs=0.05)
    assert np.median(flow[..., 1]) == pytest.approx(dy, abs=0.05)
    check_command_match(tmp_path, tmp_path / "f1.png", tmp_path / "f2.png", flow)


def test_presets_give_the_commands_bytes(tmp_path):
    a, b = shifted_pair(40, 56, 3, -1, seed=9)
    write_png(tmp_path / "f1.png", a)
    write_png(tmp_path / "f2.png", b)
    flows = {}
    for preset in pmflow.PRESETS:
        flows[preset] = pmflow.flow(a, b, preset=preset)
        check_command_match(tmp_path, tmp_path / "f1.png", tmp_path / "f2.png", flows[preset],
                            preset)
        est = pmflow.Estimator(56, 40, threads=2, preset=preset)
        assert est.preset == preset
        assert f"preset={preset!r}" in repr(est)
        assert est.compute(a, b).tobytes() == flows[preset].tobytes()
    assert flows["classic"].tobytes() == pmflow.flow(a, b).tobytes()
    assert flows["accurate"].tobytes() != flows["classic"].tobytes()
    back = pmflow.backward(a, b, preset="accurate")
    assert back.tobytes() == pmflow.flow(b, a, preset="accurate").tobytes()


@pytest.mark.parametrize("case", ["yosemite/yos9_yos10", "flyingchairs/0000000"])
def test_shared_pairs_match_the_command(tmp_path, case):
    pair = DATA / case
    if not (pair / "frame1.png").is_file():
        pytest.skip(f"no data folder {DATA}")
    f1, f2 = pair / "frame1.png", pair / "frame2.png"
    # The frames as the command loads them (its own PNG loader).
    a, b = _pmflow.read_image(str(f1)), _pmflow.read_image(str(f2))
    flow = pmflow.flow(a, b, threads=2)
    check_command_match(tmp_path, f1, f2, flow)
    if cv2 is not None:  # the same frames decoded by OpenCV, in its BGR order
        bgr = pmflow.flow(cv2.imread(str(f1)), cv2.imread(str(f2)), bgr=True)
        assert bgr.tobytes() == flow.tobytes()


def test_sample_pair_matches_the_command_and_pmflow_eval(tmp_path):
    sample = tool("PMFLOW_SAMPLE")
    subprocess.run([str(sample), str(tmp_path), "96", "64"], check=True, stdout=subprocess.DEVNULL)
    a = _pmflow.read_image(str(tmp_path / "frame1.png"))
    b = _pmflow.read_image(str(tmp_path / "frame2.png"))
    flow = pmflow.flow(a, b)
    check_command_match(tmp_path, tmp_path / "frame1.png", tmp_path / "frame2.png", flow)
    truth = pmflow.read_flo(tmp_path / "truth.flo")
    scores = pmflow.evaluate(flow, truth)
    printed = subprocess.run(
        [str(sample.parent / "pmflow_eval"), str(tmp_path / "cmd.flo"), str(tmp_path / "truth.flo")],
        check=True, capture_output=True, text=True).stdout
    # The command prints the fractions as percent, under names of their own.
    percent = {"fl_percent": "outliers_fraction", "above1_percent": "above1_fraction",
               "above3_percent": "above3_fraction", "above5_percent": "above5_fraction"}
    for line in printed.splitlines():
        key, value = line.split(": ")
        if key == "size":
            assert scores[key] == tuple(int(s) for s in value.split("x"))
        elif key in ("scored_pixels", "unknown_estimates"):
            assert scores[key] == int(value)
        elif key in percent:
            assert 0.0 <= scores[percent[key]] <= 1.0, key
            assert f"{100.0 * scores[percent[key]]:.4f}" == value, key
        else:
            assert f"{scores[key]:.4f}" == value, key
    assert set(scores) == {percent.get(line.split(": ")[0], line.split(": ")[0])
                           for line in printed.splitlines()}


@pytest.fixture(scope="module")
def pair():
    a, b = shifted_pair(40, 52, 2, -1, seed=7)
    return a, b, pmflow.flow(a, b)


def padded(a: np.ndarray) -> np.ndarray:
    """A view of `a` whose rows lie further apart than its width."""
    big = np.zeros((a.shape[0], a.shape[1] + 5) + a.shape[2:], dtype=np.uint8)
    big[:, : a.shape[1]] = a
    return big[:, : a.shape[1]]


def spread(a: np.ndarray) -> np.ndarray:
    """A view of `a` every second pixel of a larger array (not packed)."""
    big = np.zeros((2 * a.shape[0], 2 * a.shape[1]) + a.shape[2:], dtype=np.uint8)
    big[::2, ::2] = a
    return big[::2, ::2]


# Each layout: how to present an RGB frame, and the keyword arguments.
LAYOUTS = {
    "bgr": (lambda a: np.ascontiguousarray(a[..., ::-1]), {"bgr": True}),
    "bgr_view": (lambda a: a[..., ::-1], {}),  # RGB read through a reversed view of BGR bytes
    "rgba": (lambda a: np.dstack([a, np.full(a.shape[:2], 9, np.uint8)]), {}),
    "bgra": (lambda a: np.dstack([a[..., ::-1], np.full(a.shape[:2], 200, np.uint8)]),
             {"bgr": True}),
    "padded_rows": (padded, {}),
    "every_second_pixel": (spread, {}),
    "upside_down_view": (lambda a: np.ascontiguousarray(a[::-1])[::-1], {}),
    "read_only": (lambda a: np.frombuffer(a.tobytes(), np.uint8).reshape(a.shape), {}),
    "fortran_order": (np.asfortranarray, {}),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_layouts_give_the_flow_of_the_packed_rgb_frames(pair, layout):
    a, b, expected = pair
    present, kwargs = LAYOUTS[layout]
    if layout == "bgr_view":
        a, b = np.ascontiguousarray(a[..., ::-1]), np.ascontiguousarray(b[..., ::-1])
    got = pmflow.flow(present(a), present(b), **kwargs)
    assert got.tobytes() == expected.tobytes()


def test_grey_frames_are_read_as_equal_red_green_blue(pair):
    a, b, _ = pair
    ga, gb = a[..., 1].copy(), b[..., 1].copy()
    expected = pmflow.flow(np.dstack([ga] * 3), np.dstack([gb] * 3))
    assert pmflow.flow(ga, gb).tobytes() == expected.tobytes()
    assert pmflow.flow(spread(ga), padded(gb)).tobytes() == expected.tobytes()


def test_estimator_reuses_its_buffers_for_a_sequence(pair):
    a, b, expected = pair
    c, d = shifted_pair(40, 52, -1, 3, seed=8)
    est = pmflow.Estimator(52, 40, threads=1)
    assert (est.width, est.height, est.threads) == (52, 40, 1)
    first = est.compute(a, b)
    other = est.compute(c, d)
    assert first.tobytes() == expected.tobytes()
    assert other.tobytes() == pmflow.flow(c, d).tobytes()
    assert est.compute(a, b).tobytes() == expected.tobytes()
    assert repr(est) == "pmflow.Estimator(width=52, height=40, threads=1, preset='classic')"


def test_two_threads_give_the_bytes_of_serial_calls(pair):
    a, b, expected = pair
    c, d = shifted_pair(40, 52, -1, 3, seed=8)
    serial = [expected, pmflow.flow(c, d)]
    with ThreadPoolExecutor(2) as pool:
        for _ in range(2):
            jobs = [pool.submit(pmflow.flow, a, b, threads=1), pool.submit(pmflow.flow, c, d)]
            assert [j.result().tobytes() for j in jobs] == [s.tobytes() for s in serial]
    est = pmflow.Estimator(52, 40)
    with ThreadPoolExecutor(2) as pool:  # one estimator from two threads: calls wait
        jobs = [pool.submit(est.compute, a, b), pool.submit(est.compute, c, d)]
        assert [j.result().tobytes() for j in jobs] == [s.tobytes() for s in serial]


RGB = np.zeros((8, 8, 3), np.uint8)
FLOW = np.zeros((8, 8, 2), np.float32)

ERRORS = [
    # (call, exception, words of the message)
    (lambda: pmflow.flow(RGB.astype(np.float64), RGB), TypeError,
     "img1: expected uint8 array of shape (H, W), (H, W, 3) or (H, W, 4), got float64 (8, 8, 3)"),
    (lambda: pmflow.flow(RGB, np.zeros((4, 5))), TypeError,
     "img2: expected uint8 array of shape (H, W), (H, W, 3) or (H, W, 4), got float64 (4, 5)"),
    (lambda: pmflow.flow(RGB, np.zeros((8, 8, 2), np.uint8)), ValueError, "img2: expected uint8"),
    (lambda: pmflow.flow(np.zeros((2, 8, 8, 3), np.uint8), RGB), ValueError, "got uint8 (2, 8, 8, 3)"),
    (lambda: pmflow.flow([[1, 2], [3, 4]], RGB), TypeError, "img1: expected uint8"),
    (lambda: pmflow.flow(RGB, RGB[:7]), ValueError, "img2: expected the size of img1, 8 x 8"),
    (lambda: pmflow.flow(RGB[:3], RGB[:3]), ValueError, "at least 4 x 4 pixels; got 8 x 3"),
    (lambda: pmflow.flow(RGB, RGB, threads=-1), ValueError, "threads must be 0"),
    (lambda: pmflow.Estimator(8, 8).compute(RGB[:6], RGB[:6]), ValueError,
     "img1: expected 8 x 8 (H x W), the estimator's size, got 6 x 8"),
    (lambda: pmflow.Estimator(40000, 8), ValueError, "wider or higher than 32767"),
    (lambda: pmflow.write_flo("x.flo", FLOW.astype(np.float64)), TypeError,
     "flow: expected float32 array of shape (H, W, 2), got float64 (8, 8, 2)"),
    (lambda: pmflow.write_flo("x.flo", FLOW[..., :1]), ValueError, "got float32 (8, 8, 1)"),
    (lambda: pmflow.write_flo("x.txt", FLOW), ValueError, "path: a .flo file name must end in '.flo'"),
    (lambda: pmflow.write_flo(3, FLOW), TypeError, "path: expected a path"),
    (lambda: pmflow.write_kitti("x.png", FLOW, np.ones((8, 7), bool)), ValueError,
     "valid: expected bool or uint8 array of shape (8, 8), got bool (8, 7)"),
    (lambda: pmflow.write_kitti("x.png", FLOW, np.ones((8, 8))), TypeError, "valid: expected bool"),
    (lambda: pmflow.flow_to_color(FLOW, max_flow=-1), ValueError,
     "max_flow: expected a length above 0 pixels, 0 or None (automatic)"),
    (lambda: pmflow.flow_to_color(FLOW[0]), ValueError, "flow: expected float32 array"),
    (lambda: pmflow.evaluate(FLOW, FLOW[:4]), ValueError, "truth: expected the shape of estimate"),
    (lambda: pmflow.evaluate(FLOW, FLOW, np.ones((4, 4), np.uint8)), ValueError,
     "mask: expected bool or uint8 array of shape (8, 8)"),
    (lambda: pmflow.read_flo("/nonexistent/a.flo"), OSError, "/nonexistent/a.flo: "),
    (lambda: pmflow.read_kitti("/nonexistent/a.png"), OSError, "/nonexistent/a.png: "),
    (lambda: pmflow.write_flo("/nonexistent/a.flo", FLOW), OSError, "/nonexistent/a.flo"),
    (lambda: pmflow.write_kitti("/nonexistent/a.png", FLOW), OSError, "/nonexistent/a.png: "),
    # Nothing taken for something else: no infinite scale drawn white, no
    # size truncated, no bool read as 1, no PNG bytes under another name.
    (lambda: pmflow.flow_to_color(FLOW, max_flow=math.inf), ValueError,
     "max_flow: expected a length above 0 pixels, 0 or None (automatic) (finite, within float32), "
     "got inf"),
    (lambda: pmflow.flow_to_color(FLOW, max_flow=math.nan), ValueError, "got nan"),
    (lambda: pmflow.flow_to_color(FLOW, max_flow=1e300), ValueError, "got 1e+300"),
    (lambda: pmflow.flow_to_color(FLOW, max_flow=1e-50), ValueError, "got 1e-50"),
    (lambda: pmflow.flow_to_color(FLOW, max_flow="4"), TypeError,
     "max_flow: expected a number (pixels) or None, got str"),
    (lambda: pmflow.Estimator(64.7, 64), TypeError, "width: expected an integer, got float 64.7"),
    (lambda: pmflow.Estimator(64, np.float32(64)), TypeError, "height: expected an integer"),
    (lambda: pmflow.Estimator(2**40, 4), ValueError,
     "frames wider or higher than 32767 pixels are not supported; got 1099511627776 x 4"),
    (lambda: pmflow.Estimator(8, -2**40), ValueError, "at least 4 x 4 pixels; got 8 x -1099511627776"),
    (lambda: pmflow.Estimator(8, 8, threads=True), TypeError, "threads: expected an integer, got bool"),
    (lambda: pmflow.Estimator(8, 8, threads=2**40), ValueError, "threads must be at most 2147483647"),
    (lambda: pmflow.flow(RGB, RGB, threads=1.0), TypeError, "threads: expected an integer, got float"),
    (lambda: pmflow.flow(RGB, RGB, preset="fastest"), ValueError,
     'pmflow: unknown preset "fastest"; the presets are classic (the default), accurate and fast'),
    (lambda: pmflow.Estimator(8, 8, preset=None), TypeError, "preset: expected a str, got NoneType"),
    (lambda: pmflow.write_kitti("/nonexistent/kk.flo", FLOW), ValueError,
     "path: a KITTI flow file name must end in '.png', got '/nonexistent/kk.flo'"),
]


@pytest.mark.parametrize("call, exception, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_bad_arguments_raise_with_a_message_naming_them(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert message in str(raised.value)


def test_a_pmflow_simd_naming_no_path_is_refused_as_the_commands_refuse_it():
    code = ("import numpy as np, pmflow\n"
            "a = np.zeros((8, 8, 3), np.uint8)\n"
            "try:\n"
            "    pmflow.flow(a, a)\n"
            "except ValueError as e:\n"
            "    print(e)\n")
    env = {k: v for k, v in os.environ.items() if k != "PMFLOW_SIMD"}
    out = subprocess.run([sys.executable, "-c", code], env={**env, "PMFLOW_SIMD": "bogus"},
                         capture_output=True, text=True, check=True).stdout
    assert "pmflow: PMFLOW_SIMD=bogus is not a code path this CPU runs" in out
    ok = subprocess.run([sys.executable, "-c", code], env={**env, "PMFLOW_SIMD": "scalar"},
                        capture_output=True, text=True, check=True).stdout
    assert ok == ""


def test_integer_arguments_of_numpy_types_are_taken():
    est = pmflow.Estimator(np.int64(12), np.uint16(10), threads=np.int32(1))
    assert (est.width, est.height, est.threads) == (12, 10, 1)


@pytest.mark.parametrize("writer", ["flo", "kitti"])
@pytest.mark.parametrize("where, error, code", [
    ("missing/f", FileNotFoundError, errno.ENOENT),
    ("plain/f", NotADirectoryError, errno.ENOTDIR),  # under a regular file
    ("folder", IsADirectoryError, errno.EISDIR),     # a folder's name
])
def test_write_failures_raise_the_system_reason_and_errno(tmp_path, writer, where, error, code):
    (tmp_path / "plain").write_text("a file")
    ext = ".flo" if writer == "flo" else ".png"
    (tmp_path / ("folder" + ext)).mkdir()
    before = sorted(p.name for p in tmp_path.rglob("*"))
    path = str(tmp_path / where) + ext
    write = pmflow.write_flo if writer == "flo" else pmflow.write_kitti
    with pytest.raises(error) as raised:
        write(path, FLOW)
    assert raised.value.errno == code
    assert str(raised.value) == f"[Errno {code}] {path}: {os.strerror(code)}"
    assert sorted(p.name for p in tmp_path.rglob("*")) == before


def test_read_failures_carry_the_errno_only_when_it_is_the_reason(tmp_path):
    with pytest.raises(FileNotFoundError) as raised:
        pmflow.read_flo(tmp_path / "none.flo")
    assert raised.value.errno == errno.ENOENT
    assert f"{tmp_path / 'none.flo'}: " in str(raised.value)
    bad = tmp_path / "bad.flo"
    bad.write_bytes(b"not a flow file at all")
    with pytest.raises(OSError) as raised:
        pmflow.read_flo(bad)
    assert type(raised.value) is OSError and raised.value.errno is None
    assert str(raised.value).startswith(f"{bad}: ")


def test_write_kitti_refuses_a_name_not_ending_in_png(tmp_path):
    for name in ("kk.flo", "kk", "kk.png.tmp"):
        with pytest.raises(ValueError, match="must end in '.png'"):
            pmflow.write_kitti(tmp_path / name, FLOW)
    assert list(tmp_path.iterdir()) == []


def test_the_module_help_says_estimations_run_at_once():
    doc = " ".join(pmflow.__doc__.split())
    assert "serialis" not in doc and "one at a time (the library" not in doc
    assert "estimations of separate estimators run at the same time" in doc


def random_flow(h, w, seed, scale=40.0):
    return np.random.default_rng(seed).uniform(-scale, scale, (h, w, 2)).astype(np.float32)


def test_flo_files_round_trip_bit_for_bit(tmp_path):
    f = random_flow(5, 7, 1)
    f[1, 2] = 1e10  # unknown
    f[3, 4, 1] = np.nan
    path = tmp_path / "f.flo"
    pmflow.write_flo(path, f)
    assert path.read_bytes() == flo_bytes(f)
    assert pmflow.read_flo(path).tobytes() == f.tobytes()
    assert pmflow.read_flo(str(path)).dtype == np.float32
    # Written in place of an older file through a temporary: nothing else is left.
    pmflow.write_flo(path, f[::-1])
    assert os.listdir(tmp_path) == ["f.flo"]
    assert pmflow.read_flo(path).tobytes() == np.ascontiguousarray(f[::-1]).tobytes()


def test_read_flo_refuses_a_malformed_file(tmp_path):
    path = tmp_path / "bad.flo"
    path.write_bytes(flo_bytes(random_flow(3, 3, 2))[:-4])
    with pytest.raises(OSError, match=str(path)):
        pmflow.read_flo(path)


@pytest.mark.skipif(cv2 is None, reason="OpenCV (cv2) is not installed")
def test_opencv_reads_write_flo_output(tmp_path):
    f = random_flow(6, 9, 3)
    pmflow.write_flo(tmp_path / "f.flo", f)
    assert cv2.readOpticalFlow(str(tmp_path / "f.flo")).tobytes() == f.tobytes()


def test_kitti_png_round_trip_to_1_64_px(tmp_path):
    f = random_flow(9, 11, 4, scale=500.0)
    valid = np.random.default_rng(5).random((9, 11)) > 0.3
    f[0, 0] = (600.0, -600.0)  # clamped to the format's range
    valid[0, 0] = True
    f[0, 1] = (np.nan, 0.0)  # unknown: written invalid
    valid[0, 1] = True
    pmflow.write_kitti(tmp_path / "k.png", f, valid)
    got, got_valid = pmflow.read_kitti(tmp_path / "k.png")
    expected_valid = valid.copy()
    expected_valid[0, 1] = False
    assert got_valid.dtype == np.bool_ and np.array_equal(got_valid, expected_valid)
    assert np.array_equal(got[0, 0], [32767 / 64, -512.0])
    rest = expected_valid.copy()
    rest[0, 0] = False
    below = f[rest] - got[rest]  # stored rounded down to a multiple of 1/64
    assert below.min() >= 0 and below.max() < 1 / 64
    assert np.all(got[~expected_valid] > 1e9)
    assert np.all(np.round(got[rest] * 64) == got[rest] * 64)
    # valid=None: every known pixel is valid.
    pmflow.write_kitti(tmp_path / "all.png", f[1:])
    assert pmflow.read_kitti(tmp_path / "all.png")[1].all()
    assert sorted(os.listdir(tmp_path)) == ["all.png", "k.png"]


def test_read_kitti_agrees_with_the_shared_ground_truth():
    case = DATA / "kitti2012" / "000074"
    if not (case / "flow_occ.png").is_file():
        pytest.skip(f"no data folder {DATA}")
    f, valid = pmflow.read_kitti(case / "flow_occ.png")
    gt = pmflow.read_flo(case / "gt.flo")
    known = (np.abs(gt) <= 1e9).all(axis=2)
    assert np.array_equal(valid, known)
    assert np.array_equal(f[valid], gt[valid])


def test_flow_to_color_codes_direction_and_length():
    f = np.zeros((2, 3, 2), np.float32)
    f[0, 0] = (4, 0)   # longest, to the right: fully saturated
    f[0, 1] = (2, 0)   # half as long: paler
    f[0, 2] = (1e10, 1e10)  # unknown: black
    f[1, 0] = (0, 4)   # downwards: another hue
    c = pmflow.flow_to_color(f)
    assert c.shape == (2, 3, 3) and c.dtype == np.uint8
    assert c[0, 2].tolist() == [0, 0, 0]
    assert c[1, 1].tolist() == [255, 255, 255]  # zero motion is white
    assert c[0, 0].tolist() != c[1, 0].tolist()
    assert c[0, 1].min() > c[0, 0].min()
    # A fixed scale: with the field's own longest length it is the default
    # picture, and a vector beyond it keeps its hue, darkened.
    assert np.array_equal(pmflow.flow_to_color(f, max_flow=4.0), c)
    # 0 is automatic, as in the library and the commands: the default picture.
    assert np.array_equal(pmflow.flow_to_color(f, max_flow=0), c)
    assert np.array_equal(pmflow.flow_to_color(f * 3, max_flow=0.0), c)
    beyond = pmflow.flow_to_color(f, max_flow=2.0)
    assert np.array_equal(beyond[0, 1], c[0, 0])
    assert beyond[0, 0].max() < c[0, 0].max()


@pytest.mark.parametrize(
    "offset, mask, expected",
    [
        # error (3, 4) everywhere, truth zero: every pixel is an outlier
        # (fractions of the scored pixels, 1.0 for all of them)
        ((3, 4), None, {"scored_pixels": 30, "epe_px": 5.0, "outliers_fraction": 1.0,
                        "above1_fraction": 1.0, "above3_fraction": 1.0, "above5_fraction": 0.0}),
        ((0, 0), None, {"scored_pixels": 30, "epe_px": 0.0, "aae_deg": 0.0,
                        "outliers_fraction": 0.0}),
        ((0.3, 0.4), np.eye(5, 6, dtype=bool), {"scored_pixels": 5, "epe_px": 0.5,
                                                "above1_fraction": 0.0}),
        # error (2, 0) on the first row only: 6 of 30 pixels above 1 px
        ("first row", None, {"scored_pixels": 30, "epe_px": 0.4, "above1_fraction": 0.2,
                             "above3_fraction": 0.0, "outliers_fraction": 0.0}),
    ],
)
def test_evaluate_scores(offset, mask, expected):
    truth = np.zeros((5, 6, 2), np.float32)
    if offset == "first row":
        estimate = truth.copy()
        estimate[0, :, 0] = 2.0
    else:
        estimate = truth + np.array(offset, np.float32)
    scores = pmflow.evaluate(estimate, truth, mask)
    assert scores["size"] == (6, 5)
    # Every score is named with its unit; none is in percent any more.
    assert set(scores) == {"size", "scored_pixels", "unknown_estimates", "epe_px", "aae_deg",
                           "outliers_fraction", "above1_fraction", "above3_fraction",
                           "above5_fraction"}
    for key, value in expected.items():
        assert scores[key] == pytest.approx(value, abs=1e-5), key


def test_evaluate_with_unknowns_and_nothing_scored():
    truth = np.zeros((4, 4, 2), np.float32)
    truth[0, 0] = 1e10  # not scored
    estimate = np.ones((4, 4, 2), np.float32)
    estimate[1, 1] = np.nan  # scored as zero motion
    s = pmflow.evaluate(estimate, truth)
    assert (s["scored_pixels"], s["unknown_estimates"]) == (15, 1)
    assert s["epe_px"] == pytest.approx(14 * math.sqrt(2) / 15)
    s = pmflow.evaluate(estimate, truth, np.zeros((4, 4), np.uint8))
    assert s["scored_pixels"] == 0 and math.isnan(s["epe_px"])


def test_the_package_imports_without_dask():
    # Dask is the optional extra "batch": blocked, the package still imports
    # and only pmflow.batch says what is missing.
    code = (
        "import sys\n"
        "sys.modules['dask'] = sys.modules['distributed'] = None\n"
        "import pmflow\n"
        "assert 'pmflow.batch' not in sys.modules\n"
        "try:\n"
        "    import pmflow.batch\n"
        "except ImportError as e:\n"
        "    print(e)\n"
    )
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert "pip install 'pmflow[batch]'" in r.stdout


# Unless the user chose how idle worker threads wait, the import loads the
# OpenMP runtime with OMP_WAIT_POLICY=passive and leaves the environment as
# it was; the user's own setting wins.  libgomp shows (OMP_DISPLAY_ENV) a
# passive wait as a spin count of 0, an active one as 30000000000.  The
# flow has the same bytes whatever the setting.
@pytest.mark.parametrize(
    "policy, spin, shown",
    [
        (None, None, "0"),
        ("active", None, "30000000000"),
        ("passive", None, "0"),
        (None, "12345", "12345"),
    ],
)
def test_workers_wait_passively_unless_the_user_chose(policy, spin, shown):
    code = (
        "import hashlib, os, sys\n"
        "import numpy as np\n"
        "import pmflow\n"
        "sys.stderr.flush()\n"
        "print(os.environ.get('OMP_WAIT_POLICY'), os.environ.get('GOMP_SPINCOUNT'))\n"
        "rng = np.random.default_rng(3)\n"
        "a = rng.integers(0, 256, (40, 48, 3), dtype=np.uint8)\n"
        "b = np.roll(a, (1, 2), axis=(0, 1))\n"
        "print(hashlib.sha256(pmflow.flow(a, b).tobytes()).hexdigest())\n"
    )
    env = {k: v for k, v in os.environ.items() if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env.update(OMP_DISPLAY_ENV="verbose", OMP_NUM_THREADS="2")
    if policy is not None:
        env["OMP_WAIT_POLICY"] = policy
    if spin is not None:
        env["GOMP_SPINCOUNT"] = spin
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    values = [line.split("'")[1] for line in r.stderr.splitlines() if "GOMP_SPINCOUNT = '" in line]
    if not values:
        pytest.skip("the OpenMP runtime is not GCC's")
    assert values[-1] == shown, r.stderr
    seen, digest = r.stdout.splitlines()
    assert seen == f"{policy} {spin}"  # the user's environment, unchanged
    rng = np.random.default_rng(3)
    a = rng.integers(0, 256, (40, 48, 3), dtype=np.uint8)
    b = np.roll(a, (1, 2), axis=(0, 1))
    assert digest == hashlib.sha256(pmflow.flow(a, b).tobytes()).hexdigest()
