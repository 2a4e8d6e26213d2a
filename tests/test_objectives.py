"""Per-objective arithmetic: gradients, Huber threshold, quantile refit,
validation losses and the initial scores that fit computes."""
import math

import numpy as np
import pytest

import _nimbrel_internals as ni
import nimbrel_core as nc


def logistic(v):
    try:
        return 1.0 / (1.0 + math.exp(-v))
    except OverflowError:  # exp overflows to infinity in C
        return 0.0


# --- gradient kernels ---------------------------------------------------------

def test_logistic_at_zero():
    y = np.array([0.0, 1.0, 0.0, 1.0, 0.3])
    g, h = ni.compute_gradients(y, np.zeros(5), objective=0)
    assert list(g) == [0.5 - t for t in y]
    assert list(h) == [0.25] * 5


def test_logistic_matches_formula():
    raw = np.array([-3.5, -0.1, 0.0, 2.25, 40.0, -800.0])
    y = np.array([1.0, 0.0, 1.0, 0.0, 0.0, 1.0])
    g, h = ni.compute_gradients(y, raw, objective=0)
    for i, v in enumerate(raw):
        q = logistic(v)
        assert g[i] == q - y[i]
        assert h[i] == (1.0 - q) * q


def test_softmax_single_class():
    y = np.array([0.0, 1.0, 3.0, -2.0, 0.9])
    g, h = ni.compute_gradients(y, np.array([0.3, -1.0, 7.0, 0.0, 2.0]), objective=2, n_classes=1)
    assert list(g) == [0.0, 1.0, 1.0, 1.0, 0.0]
    assert list(h) == [0.0] * 5


@pytest.mark.parametrize("label, cls", [(2.7, 2), (-0.5, 0), (1.0, 1), (0.99, 0), (3.0, None), (-1.0, None)])
def test_softmax_label_truncation(label, cls):
    g, h = ni.compute_gradients(np.array([label]), np.zeros(3), objective=2, n_classes=3)
    third = 1.0 / 3.0
    assert list(g) == [third - 1.0 if c == cls else third for c in range(3)]
    assert list(h) == [(1.0 - third) * third] * 3


def test_softmax_matches_formula():
    raw = np.array([[0.5, -1.25, 2.0, 0.0], [-700.0, -701.0, -699.5, -702.0], [3.0, 3.0, 3.0, 3.0]])
    y = np.array([2.0, 0.0, 3.0])
    g, h = ni.compute_gradients(y, raw.ravel(), objective=2, n_classes=4)
    for i, row in enumerate(raw):
        m = row[0]
        for v in row[1:]:
            m = v if v > m else m
        e = [math.exp(v - m) for v in row]
        Z = 0.0
        for v in e:
            Z += v
        for c in range(4):
            q = e[c] / Z
            assert g[i * 4 + c] == (q - 1.0 if c == int(y[i]) else q)
            assert h[i * 4 + c] == (1.0 - q) * q


def test_squared_error_kernel():
    raw = np.array([1.5, -2.0, 0.1])
    y = np.array([0.5, 3.0, 0.1])
    g, h = ni.compute_gradients(y, raw, objective=1, loss=0)
    assert list(g) == [1.0, -5.0, 0.0]
    assert list(h) == [1.0, 1.0, 1.0]


@pytest.mark.parametrize("objective", [1, 3, -1, 7])
def test_quantile_kernel(objective):
    # Any objective other than 0 and 2 is regression; a residual of exactly
    # zero takes 1 - alpha.
    y = np.array([2.0, 0.0, 1.0, 5.0])
    raw = np.array([1.0, 1.0, 1.0, 5.0])
    g, h = ni.compute_gradients(y, raw, objective=objective, loss=2, alpha=0.9)
    assert list(g) == [-0.9, 1.0 - 0.9, 1.0 - 0.9, 1.0 - 0.9]
    assert list(h) == [1.0] * 4
    # An unknown loss code also selects the quantile kernel.
    g3, _ = ni.compute_gradients(y, raw, objective=objective, loss=5, alpha=0.9)
    assert list(g3) == list(g)


# --- Huber threshold ------------------------------------------------------------

def test_huber_all_zero_residuals():
    y = np.array([1.0, 2.0, 3.0])
    assert ni.huber_threshold(y, y.copy(), 0.9) == 1e-12
    g, h = ni.compute_gradients(y, y.copy(), objective=1, loss=1, alpha=0.9)
    assert list(g) == [0.0] * 3 and list(h) == [1.0] * 3


@pytest.mark.parametrize("alpha", [0.0, 0.5, 1.0])
def test_huber_single_row(alpha):
    assert ni.huber_threshold(np.array([1.0]), np.array([-2.5]), alpha) == 3.5


def test_huber_alpha_quantile_of_abs_residuals():
    # n = 11, alpha 0.9: k = int(10 * 0.9) = 9, the second largest |residual|.
    res = np.array([0.5, -7.0, 3.0, 1.0, -2.0, 9.0, 0.25, -4.0, 6.0, 5.0, -8.0])
    y = np.zeros(11)
    assert ni.huber_threshold(y, res, 0.9) == 8.0
    assert ni.huber_threshold(y, res, 0.0) == 0.25
    assert ni.huber_threshold(y, res, 1.0) == 9.0
    # Gradients are the residuals clipped to [-delta, delta].
    g, _ = ni.compute_gradients(y, res, objective=1, loss=1, alpha=0.9)
    assert list(g) == [min(max(r, -8.0), 8.0) for r in res]


# --- quantile refit -------------------------------------------------------------

@pytest.mark.parametrize("alpha, expected", [(0.9, 3.0), (0.5, 3.0), (0.25, -1.0), (0.0, -1.0), (1.0, 3.0)])
def test_quantile_refit_two_residuals(alpha, expected):
    X = np.zeros((2, 1))
    y = np.array([3.0, -1.0])
    assert ni.quantile_refit(X, y, np.zeros(2), [0, 1], alpha) == [expected]


def test_quantile_refit_one_split_tree():
    # Rows with x < 0.5 reach leaf 1, the rest leaf 2. Residuals are taken
    # against raw; rows outside the round's list play no part; the split
    # node keeps its value.
    X = np.array([[0.0], [0.1], [0.2], [0.9], [1.0], [0.3]])
    y = np.array([1.0, 5.0, 3.0, 10.0, 20.0, 100.0])
    raw = np.array([0.0, 0.0, 1.0, 2.0, 2.0, 0.0])
    vals = ni.quantile_refit(X, y, raw, [0, 1, 2, 3, 4], 0.5, threshold=0.5, values=[7.0, 8.0, 9.0])
    # leaf 1 residuals {1, 5, 2}: pos int(2*0.5+0.5) = 1 -> 2; leaf 2 {8, 18}: pos 1 -> 18.
    assert vals == [7.0, 2.0, 18.0]
    # A leaf reached by no row of the round keeps the builder's value.
    vals = ni.quantile_refit(X, y, raw, [3, 4], 0.5, threshold=0.5, values=[7.0, 8.0, 9.0])
    assert vals == [7.0, 8.0, 18.0]


# --- validation losses ------------------------------------------------------------

def test_log_loss_clamps_probabilities():
    # q rounds to exactly 1.0 at raw 40 and to 0.0 at raw -800.
    loss_hi = ni.validation_loss(np.array([40.0]), np.array([0.0]), objective=0)
    loss_lo = ni.validation_loss(np.array([-800.0]), np.array([1.0]), objective=0)
    assert loss_hi == -(0.0 * math.log(0.999999999999) + 1.0 * math.log(1.0 - 0.999999999999))
    assert loss_lo == -(1.0 * math.log(1e-12) + 0.0 * math.log(1.0 - 1e-12))
    assert math.isfinite(loss_hi) and math.isfinite(loss_lo)


def test_log_loss_mean_in_row_order():
    v = np.array([0.3, -1.2, 2.5, 0.0, -0.7])
    t = np.array([1.0, 0.0, 1.0, 1.0, 0.0])
    s = 0.0
    for vi, ti in zip(v, t):
        q = logistic(vi)
        s += -(ti * math.log(q) + (1.0 - ti) * math.log(1.0 - q))
    assert ni.validation_loss(v, t, objective=0) == s / 5


def test_multiclass_log_loss():
    v = np.array([[1.0, 2.0, 0.5], [0.0, 0.0, 0.0], [-5.0, 900.0, 0.0]])
    t = np.array([1.0, 2.9, 0.0])
    s = 0.0
    for row, ti in zip(v, t):
        m = max(row)
        Z = 0.0
        for x in row:
            Z += math.exp(x - m)
        q = math.exp(row[int(ti)] - m) / Z
        q = 1e-12 if q < 1e-12 else min(q, 0.999999999999)
        s += -math.log(q)
    assert ni.validation_loss(v.ravel(), t, objective=2, n_classes=3) == s / 3


@pytest.mark.parametrize("objective", [1, 5])
def test_squared_validation_loss(objective):
    assert ni.validation_loss(np.array([1.0, 4.0]), np.array([0.0, 1.0]), objective=objective) == 5.0
    assert ni.validation_loss(np.array([]), np.array([]), objective=objective) == 0.0


# --- initial scores ------------------------------------------------------------------

def initial_raw(y, sample_weight=None, **kw):
    """Raw score of a model trained with no rounds: its initial score."""
    y = np.asarray(y, dtype=float)
    b = nc.Booster(n_estimators=0, **kw)
    if sample_weight is None:
        b.fit(np.zeros((len(y), 1)), y)
    else:
        b.fit(np.zeros((len(y), 1)), y, sample_weight=np.asarray(sample_weight, dtype=float))
    return b.predict_raw(np.zeros((1, 1)))[0]


@pytest.mark.parametrize(
    "y, kw, expected",
    [
        ([0.0, 0.0, 0.0], dict(objective=0), math.log(1.000001000001e-06)),
        ([1.0, 1.0], dict(objective=0), math.log(999998.9999712444)),
        ([0.0, 1.0, 0.0, 0.0], dict(objective=0), math.log(0.25 / (1.0 - 0.25))),
        ([5.0, 1.0, 3.0, 2.0], dict(objective=1, loss=1), 3.0),
        ([5.0, 1.0, 3.0, 2.0], dict(objective=1, loss=2), 3.0),
        ([5.0, 1.0, 3.0], dict(objective=1, loss=1), 3.0),
        ([5.0, 1.0, 3.0, 2.0], dict(objective=1, loss=0), 11.0 / 4),
        ([0.0, 4.0], dict(objective=1, sample_weight=[1.0, 3.0]), 3.0),
        ([0.0, 1.0, 1.0, 1.0], dict(objective=0, sample_weight=[3.0, 1.0, 1.0, 1.0]), 0.0),
    ],
)
def test_initial_score(y, kw, expected):
    assert initial_raw(y, **kw) == expected


def test_weighted_mean_with_zero_weight_total():
    # Weights summing to zero: the mean is the weighted sum itself.
    assert initial_raw([2.0, 5.0], objective=1, sample_weight=[1.0, -1.0]) == -3.0


def test_multiclass_class_init():
    b = nc.Booster(n_estimators=0, objective=2)
    b.fit(np.zeros((3, 1)), np.array([0.0, 2.0, 2.0]))
    raw = b.predict_raw(np.zeros((2, 1)))
    expected = [math.log(1.001 / 3.003), math.log(0.001 / 3.003), math.log(2.001 / 3.003)]
    assert raw.shape == (2, 3)
    assert list(raw[0]) == expected and list(raw[1]) == expected


def test_multiclass_class_init_weighted():
    # Class counts are the rows' weights.
    b = nc.Booster(n_estimators=0, objective=2)
    b.fit(np.zeros((4, 1)), np.array([2.0, 0.0, 1.0, 0.0]), sample_weight=np.array([2.0, 1.0, 0.5, 1.0]))
    total = 0.0
    counts = [2.0, 0.5, 2.0]
    for c in counts:
        total += c
    expected = [math.log((c + 0.001) / (3 * 0.001 + total)) for c in counts]
    assert list(b.predict_raw(np.zeros((1, 1)))[0]) == expected
