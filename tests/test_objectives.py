"""Per-objective arithmetic: gradients, Huber threshold, quantile refit,
validation losses and the initial scores that fit computes."""
import math

import numpy as np
import pytest

import _nimbrel_internals as ni
import nimbrel_core as nc

EPS = 1e-6  # step of the central differences


def binary_loss(raw, y):
    """Binary cross-entropy of raw scores written as softplus(raw) - y * raw
    (equal to -(y log q + (1 - y) log(1 - q)) with q the logistic of raw)."""
    return np.logaddexp(0.0, raw) - y * raw


def softmax_loss(raw, label):
    """Cross-entropy of one row of class scores: logsumexp(raw) - raw[label]."""
    m = raw.max()
    return m + np.log(np.exp(raw - m).sum()) - raw[label]


# --- gradient kernels ---------------------------------------------------------

def test_logistic_at_zero():
    y = np.array([0.0, 1.0, 0.0, 1.0, 0.3])
    g, h = ni.compute_gradients(y, np.zeros(5), objective=0)
    assert list(g) == [0.5 - t for t in y]
    assert list(h) == [0.25] * 5


def test_logistic_kernel_gives_the_loss_derivatives():
    # The gradient is the slope of the cross-entropy in the raw score and the
    # hessian the slope of the gradient, both checked by central differences.
    raw = np.array([-3.5, -0.1, 0.0, 2.25, 6.0, -9.0, 1.0])
    y = np.array([1.0, 0.0, 1.0, 0.0, 0.0, 1.0, 0.3])
    g, h = ni.compute_gradients(y, raw, objective=0)
    slope = (binary_loss(raw + EPS, y) - binary_loss(raw - EPS, y)) / (2 * EPS)
    np.testing.assert_allclose(g, slope, rtol=0, atol=1e-8)
    g_up, _ = ni.compute_gradients(y, raw + EPS, objective=0)
    g_down, _ = ni.compute_gradients(y, raw - EPS, objective=0)
    np.testing.assert_allclose(h, (g_up - g_down) / (2 * EPS), rtol=0, atol=1e-8)
    # Mirror image: the raw score negated with the target flipped.
    g_m, h_m = ni.compute_gradients(1.0 - y, -raw, objective=0)
    np.testing.assert_allclose(g_m, -g, rtol=0, atol=1e-15)
    np.testing.assert_allclose(h_m, h, rtol=0, atol=1e-15)


def test_logistic_kernel_at_saturation():
    # e^-40 is below half an ulp of 1, so q rounds to exactly 1; e^800
    # overflows to infinity, so q is exactly 0. Both hessians are 0.
    g, h = ni.compute_gradients(np.array([0.0, 1.0, 1.0, 0.0]), np.array([40.0, 40.0, -800.0, -800.0]), objective=0)
    assert list(g) == [1.0, 0.0, -1.0, 0.0]
    assert list(h) == [0.0] * 4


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


@pytest.mark.parametrize("row, label", [
    ([0.5, -1.25, 2.0, 0.0], 2),
    ([-700.0, -701.0, -699.5, -702.0], 0),  # exp of the raw scores alone underflows to 0
    ([1000.0, 999.0, 1001.0, 990.0], 3),    # ... or overflows
    ([3.0, 3.0, 3.0, 3.0], 3),
])
def test_softmax_kernel_gives_the_loss_derivatives(row, label):
    # Per class: the gradient is the slope of the cross-entropy in that
    # class's score and the hessian the slope of that gradient (central
    # differences); the gradients of a row sum to zero.
    def kernel(r):
        return ni.compute_gradients(np.array([float(label)]), r, objective=2, n_classes=4)

    raw = np.array(row)
    g, h = kernel(raw)
    assert np.isfinite(g).all() and np.isfinite(h).all()
    assert abs(g.sum()) < 1e-15
    step = np.eye(4) * EPS
    slope = [(softmax_loss(raw + step[c], label) - softmax_loss(raw - step[c], label)) / (2 * EPS) for c in range(4)]
    np.testing.assert_allclose(g, slope, rtol=0, atol=1e-7)
    curvature = [(kernel(raw + step[c])[0][c] - kernel(raw - step[c])[0][c]) / (2 * EPS) for c in range(4)]
    np.testing.assert_allclose(h, curvature, rtol=0, atol=1e-7)


def test_softmax_kernel_on_equal_scores():
    # Four equal scores: q = 1/4 exactly for every class.
    g, h = ni.compute_gradients(np.array([1.0]), np.full(4, 3.0), objective=2, n_classes=4)
    assert list(g) == [0.25, -0.75, 0.25, 0.25]
    assert list(h) == [0.1875] * 4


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


def test_log_loss_is_the_mean_cross_entropy():
    # q = 1/2 on every row: the loss is log 2 whatever the targets.
    assert ni.validation_loss(np.zeros(2), np.array([1.0, 0.0]), objective=0) == pytest.approx(math.log(2.0), rel=1e-15)
    rng = np.random.default_rng(0)
    v = rng.normal(size=50) * 3.0
    t = np.where(rng.random(50) < 0.5, 1.0, 0.0)
    t[:5] = [0.3, 0.5, 0.9, 0.0, 1.0]  # fractional targets weigh both terms
    assert ni.validation_loss(v, t, objective=0) == pytest.approx(binary_loss(v, t).mean(), rel=1e-12)


def test_multiclass_log_loss():
    # Mean cross-entropy with the label truncated to a class (2.9 is class
    # 2); a row whose true class gets a probability that rounds to 0 costs
    # -log(1e-12), the clamp of the probability.
    v = np.array([[1.0, 2.0, 0.5], [0.0, 0.0, 0.0], [-5.0, 900.0, 0.0]])
    t = np.array([1.0, 2.9, 0.0])
    rows = [softmax_loss(v[0], 1), math.log(3.0), -math.log(1e-12)]
    assert softmax_loss(v[2], 0) > 900.0
    got = ni.validation_loss(v.ravel(), t, objective=2, n_classes=3)
    assert got == pytest.approx(sum(rows) / 3, rel=1e-12)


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
