"""Where the flow can be trusted: cost, backward flow, consistency, warp, sparsification."""

from __future__ import annotations

import math

import numpy as np
import pytest

import pmflow

from conftest import shifted_pair, texture


def uniform(h, w, u, v):
    f = np.empty((h, w, 2), np.float32)
    f[..., 0] = u
    f[..., 1] = v
    return f


# ---------------------------------------------------------------- cost, backward


def test_cost_leaves_the_flow_bytes_and_marks_only_unknowns():
    a, b = shifted_pair(48, 64, 2, 1, seed=3)
    plain = pmflow.flow(a, b)
    flow, cost = pmflow.flow(a, b, return_cost=True)
    assert flow.tobytes() == plain.tobytes()
    assert cost.shape == (48, 64) and cost.dtype == np.float32
    known = ~np.isnan(cost)
    assert known.mean() > 0.9
    assert np.all((cost[known] >= 0) & (cost[known] <= 2))
    est = pmflow.Estimator(64, 48, threads=1)
    f2, c2 = est.compute(a, b, return_cost=True)
    assert f2.tobytes() == plain.tobytes() and c2.tobytes() == cost.tobytes()


def test_cost_is_lower_on_a_matching_pair_than_on_unrelated_frames():
    a, b = shifted_pair(48, 64, 2, 1, seed=3)
    other = texture(48, 64, seed=40)
    _, matching = pmflow.flow(a, b, return_cost=True)
    _, unrelated = pmflow.flow(a, other, return_cost=True)
    assert np.nanmean(matching) * 3 < np.nanmean(unrelated)


def test_backward_is_the_flow_of_the_swapped_frames():
    a, b = shifted_pair(40, 52, -2, 1, seed=5)
    back = pmflow.backward(a, b)
    assert back.tobytes() == pmflow.flow(b, a).tobytes()
    assert np.median(back[..., 0]) == pytest.approx(2, abs=0.05)
    assert np.median(back[..., 1]) == pytest.approx(-1, abs=0.05)


# ---------------------------------------------------------------- consistency


def reference_consistency(fwd, bwd, alpha, beta):
    """The mask and residual as documented, pixel by pixel in double precision."""
    h, w, _ = fwd.shape
    mask = np.zeros((h, w), np.uint8)
    res = np.full((h, w), np.inf, np.float32)
    for y in range(h):
        for x in range(w):
            fu, fv = float(fwd[y, x, 0]), float(fwd[y, x, 1])
            if not (abs(fu) <= 1e9 and abs(fv) <= 1e9):
                continue
            px, py = x + fu, y + fv
            if not (0 <= px <= w - 1 and 0 <= py <= h - 1):
                mask[y, x] = 128
                continue
            x0, y0 = math.floor(px), math.floor(py)
            fx, fy = px - x0, py - y0
            bu = bv = 0.0
            known = True
            for j, wy in ((0, 1 - fy), (1, fy)):
                for i, wx in ((0, 1 - fx), (1, fx)):
                    wt = wx * wy
                    if wt == 0:
                        continue
                    u, v = bwd[y0 + j, x0 + i]
                    if not (abs(u) <= 1e9 and abs(v) <= 1e9):
                        known = False
                    bu += wt * float(u)
                    bv += wt * float(v)
            if not known:
                continue
            lhs = (fu + bu) ** 2 + (fv + bv) ** 2
            rhs = alpha * (fu * fu + fv * fv + bu * bu + bv * bv) + beta
            mask[y, x] = 255 if lhs <= rhs else 0
            res[y, x] = 0.0 if lhs == 0 else lhs / rhs
    return mask, res


@pytest.mark.parametrize("alpha, beta", [(0.01, 0.5), (0.0, 0.1), (0.2, 0.0)])
def test_consistency_matches_the_documented_rule(alpha, beta):
    rng = np.random.default_rng(1)
    # A translation by (1.3, -0.7) and its inverse, both a little noisy.
    fwd = (uniform(9, 11, 1.3, -0.7) + rng.normal(0, 0.25, (9, 11, 2))).astype(np.float32)
    bwd = (uniform(9, 11, -1.3, 0.7) + rng.normal(0, 0.25, (9, 11, 2))).astype(np.float32)
    fwd[2, 3] = 1e10
    bwd[4, 5, 1] = np.nan
    fwd[6, 6] = (0.0, 0.0)
    mask, res = pmflow.consistency(fwd, bwd, alpha, beta, return_residual=True)
    want_mask, want_res = reference_consistency(fwd, bwd, alpha, beta)
    assert np.array_equal(mask, want_mask)
    assert set(np.unique(mask)) <= {0, 128, 255} and len(np.unique(mask)) == 3
    assert np.allclose(res, want_res, rtol=1e-5, atol=0)
    assert np.array_equal(pmflow.consistency(fwd, bwd, alpha, beta), mask)


def test_consistency_flags_what_a_moving_square_covers():
    # A square moving 4 px right over a still background: the strip it
    # covers in frame 2 is inconsistent, the rest consistent.
    fwd = uniform(30, 40, 0, 0)
    bwd = uniform(30, 40, 0, 0)
    fwd[8:18, 10:20] = (4, 0)
    bwd[8:18, 14:24] = (-4, 0)
    mask = pmflow.consistency(fwd, bwd)
    want = np.full((30, 40), 255, np.uint8)
    want[8:18, 20:24] = 0
    assert np.array_equal(mask, want)
    # A translation and its inverse: leaving the frame on the right only.
    mask = pmflow.consistency(uniform(6, 8, 2, 0), uniform(6, 8, -2, 0))
    assert np.all(mask[:, :6] == 255) and np.all(mask[:, 6:] == 128)


def test_consistency_of_the_estimates_on_a_square_over_a_background():
    # Frames rendered so: a textured square moving 6 px right over a still
    # textured background.  The estimated flows are checked, not assumed:
    # most of the strip the square covers is inconsistent, most of the rest
    # consistent.
    h, w, x0, y0, side, d = 96, 128, 40, 30, 36, 6
    bg = texture(h, w, seed=11)
    sq = texture(side, side, seed=12)
    f1, f2 = bg.copy(), bg.copy()
    f1[y0:y0 + side, x0:x0 + side] = sq
    f2[y0:y0 + side, x0 + d:x0 + d + side] = sq
    mask = pmflow.consistency(pmflow.flow(f1, f2), pmflow.backward(f1, f2))
    covered = np.zeros((h, w), bool)
    covered[y0 + 4:y0 + side - 4, x0 + side + 1:x0 + side + d - 1] = True
    elsewhere = np.ones((h, w), bool)
    elsewhere[y0 - 12:y0 + side + 12, x0 - 12:x0 + side + d + 12] = False
    assert np.mean(mask[covered] == 0) > 0.5
    assert np.mean(mask[elsewhere] == 255) > 0.9


# ---------------------------------------------------------------- warp


def test_warp_example_and_sign():
    img = np.array([[10, 20, 30, 40]], np.float32)
    out, valid = pmflow.warp(img, uniform(1, 4, 1, 0))
    assert out.tolist() == [[20, 30, 40, 0]] and valid.tolist() == [[True, True, True, False]]
    out, valid = pmflow.warp(img, uniform(1, 4, -0.5, 0))
    assert out.tolist() == [[0, 15, 25, 35]] and valid.tolist() == [[False, True, True, True]]
    # uint8 in, uint8 out, rounded; channels kept.
    rgb = np.repeat(np.array([[[10], [21]]], np.uint8), 3, axis=2)
    out, valid = pmflow.warp(rgb, uniform(1, 2, 0.5, 0))
    assert out.dtype == np.uint8 and out.shape == (1, 2, 3)
    assert out[0, 0].tolist() == [16, 16, 16] and valid.tolist() == [[True, False]]


def test_warp_by_the_true_flow_reproduces_frame1():
    a, b = shifted_pair(40, 52, 3, -2, seed=9)
    out, valid = pmflow.warp(b, uniform(40, 52, 3, -2))
    expected = np.zeros((40, 52), bool)
    expected[2:, :49] = True
    assert np.array_equal(valid, expected)
    assert np.array_equal(out[valid], a[valid])
    grey, _ = pmflow.warp(b[..., 0].astype(np.float64), uniform(40, 52, 3, -2))
    assert grey.dtype == np.float32 and np.array_equal(grey[valid], a[..., 0][valid])


# ---------------------------------------------------------------- sparsification


def test_sparsification_of_a_hand_made_field():
    error = np.array([[4.0, 3.0], [2.0, 1.0]], np.float32)
    best = pmflow.sparsification(error, error, steps=4)
    assert best["fractions"] == [0, 0.25, 0.5, 0.75]
    assert best["curve"] == pytest.approx([2.5, 2.0, 1.5, 1.0])
    assert best["oracle"] == best["curve"]
    assert best["area"] == pytest.approx(0.25 * ((2.5 + 2) / 2 + (2 + 1.5) / 2 + (1.5 + 1) / 2))
    worst = pmflow.sparsification(error, -error, steps=4)
    assert worst["curve"] == pytest.approx([2.5, 3.0, 3.5, 4.0])
    same = pmflow.sparsification(error, 1.0 - error, higher_is_better=True, steps=4)
    assert same["curve"] == pytest.approx(best["curve"])
    # NaN errors are not scored; NaN confidence is removed first.
    e = np.array([1.0, np.nan, 5.0, 2.0], np.float32)
    r = pmflow.sparsification(e, np.array([0, 0, np.nan, 1], np.float32), steps=3)
    assert r["pixels"] == 3 and r["curve"][1] == pytest.approx(1.5)


def test_oracle_is_never_above_the_others():
    rng = np.random.default_rng(4)
    error = rng.gamma(1.0, 2.0, (30, 40)).astype(np.float32)
    signal = (error + rng.normal(0, 2.0, error.shape)).astype(np.float32)
    r = pmflow.sparsification(error, signal)
    oracle, random, curve = map(np.array, (r["oracle"], r["random"], r["curve"]))
    assert np.all(np.diff(oracle) <= 1e-12)
    assert np.all(oracle <= random + 1e-12) and np.all(oracle <= curve + 1e-12)
    assert r["oracle_area"] < r["area"] < r["random_area"]
    assert r["random_area"] == pytest.approx(np.mean(error) * 0.95, rel=0.05)


# ---------------------------------------------------------------- errors

F = uniform(8, 8, 0, 0)
ERRORS = [
    (lambda: pmflow.consistency(F.astype(np.float64), F), TypeError, "forward: expected float32"),
    (lambda: pmflow.consistency(F, F[:4]), ValueError, "backward: expected the shape of forward"),
    (lambda: pmflow.consistency(F, F, alpha=-1), ValueError, "alpha: expected a finite number"),
    (lambda: pmflow.consistency(F, F, beta=float("inf")), ValueError, "beta: expected a finite"),
    (lambda: pmflow.consistency(F, F, alpha="0.1"), TypeError, "alpha: expected a number"),
    (lambda: pmflow.warp(np.zeros((8, 8), np.int32), F), TypeError, "image: expected uint8 or float"),
    (lambda: pmflow.warp(np.zeros((8, 7), np.uint8), F), ValueError, "image: expected uint8 or float"),
    (lambda: pmflow.warp(np.zeros((8, 8), np.uint8), F[..., :1]), ValueError, "flow: expected float32"),
    (lambda: pmflow.sparsification(np.zeros(4, np.int32), np.zeros(4)), TypeError, "error: expected"),
    (lambda: pmflow.sparsification(np.zeros(4), np.zeros(3)), ValueError, "confidence: expected the shape"),
    (lambda: pmflow.sparsification(np.zeros(4), np.zeros(4), steps=0), ValueError, "steps: expected"),
]


@pytest.mark.parametrize("call, exception, message", ERRORS, ids=[e[2][:40] for e in ERRORS])
def test_bad_arguments_raise_with_a_message_naming_them(call, exception, message):
    with pytest.raises(exception) as raised:
        call()
    assert message in str(raised.value)
