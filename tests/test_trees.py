"""Feature sampling and screening, threshold refinement and the pair search."""
import math

import numpy as np
import pytest

import _nimbrel_internals as ni
from conftest import boundary_gains, ridge_direction, run_with_threads

NAN = float("nan")


# --- candidate sampling -------------------------------------------------------------

@pytest.mark.parametrize(
    "p, colsample, size",
    [
        (10, 0.3, 3),
        (10, 0.01, 2),   # ceil(0.1) = 1, raised to 2
        (10, 0.0, 2),
        (10, -4.0, 2),
        (10, 0.95, 10),  # ceil(9.5) = 10: a permutation of everything
        (7, 0.5, 4),
        (2, 0.5, 2),     # both kept, but the engine still advances
    ],
)
def test_sampled_candidates(p, colsample, size):
    out, draws = ni.get_feature_candidates(p, colsample, 123)
    assert len(out) == size
    assert out == sorted(out) and len(set(out)) == size
    assert all(0 <= f < p for f in out)
    assert draws > 0


@pytest.mark.parametrize("colsample", [1.0, 1.5, NAN])
def test_no_sampling_draws_nothing(colsample):
    assert ni.get_feature_candidates(6, colsample, 7) == ([0, 1, 2, 3, 4, 5], 0)


def test_single_feature_is_padded_with_zero():
    out, _ = ni.get_feature_candidates(1, 0.5, 5)
    assert out == [0, 0]


def test_candidates_depend_on_seed_only():
    a = ni.get_feature_candidates(20, 0.4, 99)
    assert ni.get_feature_candidates(20, 0.4, 99) == a
    subsets = {tuple(ni.get_feature_candidates(20, 0.4, s)[0]) for s in range(10)}
    assert len(subsets) > 1


# --- screening ----------------------------------------------------------------------

@pytest.fixture
def screen_data():
    """Gradient g over 40 rows; feature 2 follows g closely, feature 0 loosely,
    feature 1 is noise and feature 3 is constant."""
    rng = np.random.default_rng(0)
    g = rng.normal(size=40)
    X = np.column_stack([g + rng.normal(scale=2.0, size=40), rng.normal(size=40),
                         -3.0 * g + rng.normal(scale=0.1, size=40), np.full(40, 2.5)])
    return X, g, list(range(40))


@pytest.mark.parametrize("n_screen", [-1, -7, 3, 4, 100])
def test_screen_off_returns_sorted_candidates(screen_data, n_screen):
    X, g, rows = screen_data
    assert ni.screen(X, rows, g, n_screen, [3, 0, 2]) == [0, 2, 3]


@pytest.mark.parametrize("n_screen, expected", [(0, [2]), (1, [2]), (2, [0, 2]), (3, [0, 1, 2])])
def test_screen_keeps_most_correlated(screen_data, n_screen, expected):
    X, g, rows = screen_data
    assert ni.screen(X, rows, g, n_screen, [0, 1, 2, 3]) == expected


def test_screen_uses_node_rows_only(screen_data):
    X, g, rows = screen_data
    X = X.copy()
    X[20:, 1] = g[20:] * 5.0  # feature 1 tracks g on the second half only
    assert ni.screen(X, rows[20:], g, 0, [0, 1, 2]) == [1]
    assert ni.screen(X, rows[:20], g, 0, [0, 1, 2]) == [2]


def test_screen_constant_gradient_keeps_lowest(screen_data):
    X, _, rows = screen_data
    g = np.full(40, 0.7)
    assert ni.screen(X, rows, g, 2, [1, 2, 3]) == [1, 2]
    assert ni.screen(X, rows, g, 0, [3, 1, 2]) == [3]
    # No rows at all scores nothing either.
    assert ni.screen(X, [], g, 1, [2, 3]) == [2]


def test_screen_equal_scores_keep_first(screen_data):
    X, g, rows = screen_data
    Xd = np.column_stack([X[:, 1], X[:, 2], X[:, 2], X[:, 2]])
    assert ni.screen(Xd, rows, g, 0, [0, 1, 2, 3]) == [1]
    assert ni.screen(Xd, rows, g, 2, [0, 1, 2, 3]) == [1, 2]


@pytest.mark.parametrize("column", ["constant", "one_value", "all_nan"])
def test_screen_unusable_feature_scores_zero(screen_data, column):
    X, g, rows = screen_data
    X = X.copy()
    X[:, 0] = {"constant": 4.0, "one_value": NAN, "all_nan": NAN}[column]
    if column == "one_value":
        X[5, 0] = 1.0
    X[:, 1] = 0.0
    X[0, 1] = 1.0  # feature 1: tiny but nonzero correlation
    assert ni.screen(X, rows, g, 0, [0, 1]) == [1]


def test_screen_missing_values():
    # Feature 0 equals the gradient wherever it is present; feature 1 is a
    # noisy copy of g (correlation about 0.7).
    rng = np.random.default_rng(1)
    g = rng.normal(size=60)
    x1 = g + rng.normal(scale=1.0, size=60)
    x0 = g.copy()
    x0[[3, 17, 40]] = NAN
    X = np.column_stack([x0, x1])
    rows = list(range(60))
    # Scored on its present rows, feature 0 correlates perfectly.
    assert ni.screen(X, rows, g, 0, [0, 1]) == [0]
    # s_g covers all rows, the missing ones included: inflating the
    # gradients of the missing rows lowers feature 0's score below
    # feature 1's.
    g2 = g.copy()
    g2[[3, 17, 40]] = [30.0, -25.0, 28.0]
    X2 = np.column_stack([x0, g2 + rng.normal(scale=1.0, size=60)])
    assert ni.screen(X2, rows, g2, 0, [0, 1]) == [1]


# --- threshold refinement --------------------------------------------------------------

def refine(z, g, h, lam=1.0, G=None, H=None, zmin=None, zmax=None, z_missing=False, hist_bins=64):
    z, g, h = (np.asarray(a, dtype=float) for a in (z, g, h))
    G = float(sum(g)) if G is None else G
    H = float(sum(h)) if H is None else H
    present = z[~np.isnan(z)]
    zmin = float(present.min()) if zmin is None else zmin
    zmax = float(present.max()) if zmax is None else zmax
    return ni.refine_threshold(z, g, h, lam, G, H, zmin, zmax, z_missing, hist_bins)


def test_refine_degenerate_leaves_outputs_untouched():
    found, thr, gain = ni.refine_threshold(np.array([]), np.array([]), np.array([]), 1.0, 0.0, 0.0, 0.0, 1.0, False, 64)
    assert not found and math.isnan(thr) and math.isnan(gain)
    found, thr, gain = refine([2.0, 2.0, 2.0], [1.0, -1.0, 0.5], [1.0, 1.0, 1.0])
    assert not found and math.isnan(thr) and math.isnan(gain)
    # Every projection missing: the callers pass an empty range.
    found, thr, gain = refine([NAN, NAN], [1.0, -1.0], [1.0, 1.0], zmin=math.inf, zmax=-math.inf, z_missing=True)
    assert not found and math.isnan(thr)


def test_refine_one_row_per_bin():
    z = np.arange(64) + 0.5
    g = np.where(z < 10, 1.0, -1.0)
    found, thr, gain = refine(z, g, np.ones(64), lam=0.0, zmin=0.0, zmax=64.0)
    assert found and thr == 10.0
    assert gain == 10.0 + 54.0 - 44.0 * 44.0 / 64.0


def test_refine_row_at_zmax_falls_in_last_bin():
    found, thr, _ = refine([0.0, 64.0], [1.0, -1.0], [1.0, 1.0], lam=0.0)
    assert found and thr == 1.0


def test_refine_hessian_in_one_bin():
    found, thr, gain = refine([0.0, 0.1, 5.0], [1.0, -1.0, 2.0], [1.0, 1.0, 0.0], hist_bins=4)
    assert (found, thr, gain) == (False, 0.0, 0.0)


def test_refine_single_bin_writes_zeros():
    assert refine([0.0, 1.0], [1.0, -1.0], [1.0, 1.0], hist_bins=1) == (False, 0.0, 0.0)


def test_refine_two_bins_split_at_midpoint():
    found, thr, _ = refine([0.0, 1.0, 3.0, 10.0], [1.0, 1.0, 1.0, -3.0], [1.0] * 4, hist_bins=2)
    assert found and thr == 5.0


def test_refine_equal_gains_keep_lowest_boundary():
    # Boundaries 1, 2 and 3 separate the same rows; the first one wins, also
    # when a zero-weight missing row makes each boundary score twice.
    z, g, h = [0.5, 1.5, 2.5, 3.5], [1.0, 0.0, 0.0, -1.0], [1.0, 0.0, 0.0, 1.0]
    assert refine(z, g, h, zmin=0.0, zmax=4.0, hist_bins=4)[:2] == (True, 1.0)
    assert refine(z + [NAN], g + [0.0], h + [0.0], zmin=0.0, zmax=4.0, hist_bins=4, z_missing=True)[:2] == (True, 1.0)


def test_refine_missing_rows_scored_on_both_sides():
    z, g, h = [0.5, 1.5, 2.5, 3.5, NAN], [1.0, 1.0, -1.0, -1.0, 1.0], [1.0] * 5
    found, thr, gain = refine(z, g, h, lam=0.0, zmin=0.0, zmax=4.0, hist_bins=4, z_missing=True)
    # Best: rows below 2 plus the missing row on the left.
    assert found and thr == 2.0 and gain == 9.0 / 3 + 4.0 / 2 - 1.0 / 5
    # Missing rows counted right instead when that is better.
    g[4] = -1.0
    found, thr, gain = refine(z, g, h, lam=0.0, zmin=0.0, zmax=4.0, hist_bins=4, z_missing=True)
    assert found and thr == 2.0 and gain == 4.0 / 2 + 9.0 / 3 - 1.0 / 5


@pytest.mark.parametrize("seed, bins, missing, lam", [(0, 64, False, 0.7), (1, 16, True, 0.7), (2, 3, True, 0.0),
                                                     (3, 255, False, 2.0), (4, 8, True, 1.0)])
def test_refine_finds_the_best_boundary(seed, bins, missing, lam):
    # Every boundary of the bins between the smallest and the largest
    # projection, scored directly on the rows (missing rows on either side):
    # the refinement must return the best of them and its gain.
    rng = np.random.default_rng(seed)
    n = 200
    z = rng.normal(size=n) * 3.0
    g = rng.normal(size=n) + 0.4 * z
    h = rng.uniform(0.1, 1.0, size=n)
    if missing:
        z[rng.choice(n, 15, replace=False)] = NAN
        g[np.isnan(z)] += 1.5  # the missing rows lean one way
    present = z[~np.isnan(z)]
    found, thr, gain = refine(z, g, h, lam=lam, z_missing=missing, hist_bins=bins)
    candidates = boundary_gains(z, g, h, lam, float(present.min()), float(present.max()), bins)
    best = max(candidates.values())
    assert found and best > 0.0
    assert thr in candidates and candidates[thr] == pytest.approx(best, rel=1e-9)
    assert gain == pytest.approx(best, rel=1e-9)


# --- gathered columns and their run bounds ----------------------------------------------

GATHER_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(3)
n, p = 1000, 7  # four features a vector holds, and three more one by one
X = rng.normal(size=(n, p)) * np.exp(3.0 * rng.normal(size=(n, p)))  # values far from the nearest float
X[rng.random((n, p)) < 0.05] = np.nan
X[rng.random((n, p)) < 0.01] = np.inf
X[rng.random((n, p)) < 0.01] = -np.inf
X[::13, 4] = -0.0
X[::7, 6] = 1e300  # beyond the floats' range
X[::11, 6] = -1e300
rows = np.sort(rng.choice(n, 650, replace=False)).astype(np.int32)  # five runs and a short one
X[rows[128:256], 2] = np.nan  # a run without a value
cols, lo, hi = ni.gather_run_columns(X, rows)
assert (cols.view(np.int64) == X[rows].T.view(np.int64)).all()  # bit for bit, zeros' signs too
in_place = ni.column_run_bounds(cols)  # the bounds of columns already cached
assert all((a.view(np.int32) == b.view(np.int32)).all() for a, b in zip(in_place, (lo, hi)))
assert lo.shape == hi.shape == (p, 6)
for j in range(6):
    run = X[rows[128 * j:128 * (j + 1)]]
    for i in range(p):
        v = run[:, i][~np.isnan(run[:, i])]
        if v.size == 0:
            assert lo[i, j] == np.inf and hi[i, j] == -np.inf
            continue
        # the nearest floats outward: bounds, and no float between them and the values
        assert lo[i, j] <= v.min() < np.nextafter(lo[i, j], np.float32(np.inf))
        assert np.nextafter(hi[i, j], np.float32(-np.inf)) < v.max() <= hi[i, j]
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_gathered_columns_carry_outward_run_bounds(env):
    # The range sweep passes over a run of rows when its bounds keep every
    # projection inside the range found so far, so a bound that is too tight
    # would give a wrong range and wrong bins.
    assert run_with_threads(GATHER_SCRIPT, 1, env=env).strip() == "ok"


DIVIDE_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(5)
for n in list(range(0, 13)) + [257, 1030]:  # every remainder of four rows
    column = rng.normal(size=n)
    column[rng.random(n) < 0.1] = np.nan
    column[rng.random(n) < 0.1] = -0.0
    column[rng.random(n) < 0.05] = np.inf
    for p_right in (0.0, 0.3, 0.5, 0.9, 1.0):
        sides = (rng.random(n) < p_right).astype(np.int32)
        want = np.concatenate([column[sides == 0], column[sides == 1]])
        got = ni.divide_column(column, sides)
        assert (got.view(np.int64) == want.view(np.int64)).all(), (n, p_right)  # bit for bit
        left, right = column[sides == 0], column[sides == 1]
        kept = ni.keep_side_values(column, sides, False)[:left.size]
        assert (kept.view(np.int64) == left.view(np.int64)).all(), (n, p_right)
        kept = ni.keep_side_values(column, sides, True)[n - right.size:]
        assert (kept.view(np.int64) == right.view(np.int64)).all(), (n, p_right)
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_a_divided_column_keeps_each_sides_values_in_order(env):
    # A child whose parent copied its candidates takes its copy from the
    # parent's, divided as the rows are, and the larger child of a node that
    # searched every feature keeps the node's columns; a value out of place
    # or out of order would change the child's sums.
    assert run_with_threads(DIVIDE_SCRIPT, 1, env=env).strip() == "ok"


SIDES_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(6)


def routed(c, missing, nan_right):
    # The routing rule: a missing value follows nan_right, any other row goes
    # right unless c < 0 (a NaN c goes right).
    return np.where(missing, nan_right != 0, ~(c < 0.0)).astype(np.int32)


special = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, 5e-324, 1e308])
for n in list(range(0, 13)) + [257, 1031]:  # every remainder of four rows
    a = np.where(rng.random(n) < 0.3, rng.choice(special, n), rng.normal(size=n))
    b = np.where(rng.random(n) < 0.3, rng.choice(special, n), np.round(rng.normal(size=n) * 4) / 4)
    for nan_right in (0, 1):
        for threshold in (0.0, 0.25, -np.inf, np.inf):
            want = routed(np.where(a < threshold, -1.0, 1.0), np.isnan(a), nan_right)
            sides, right = ni.single_sides(a, threshold, nan_right)
            assert sides == want.tolist() and right == want.sum(), (n, nan_right, threshold)
        for w, w2, bias in [(0.6, 0.8, -0.25), (-1.0, 0.5, 0.0), (1.0, -1.0, 0.0), (1e308, 1e308, 0.0), (0.0, 1.0, 1.5)]:
            with np.errstate(invalid="ignore", over="ignore"):
                c = (a * w + b * w2) + bias
            want = routed(c, np.isnan(a) | np.isnan(b), nan_right)
            sides, right = ni.pair_sides(a, b, w, w2, bias, nan_right)
            assert sides == want.tolist() and right == want.sum(), (n, nan_right, w, w2, bias)
        # A direction's terms: bias first, then each coefficient times its value, in order.
        c = np.where(rng.random(n) < 0.3, rng.choice(special, n), rng.normal(size=n))
        for coef in ([0.8], [0.6, -0.8], [0.5, 0.5, -0.7071], [1e308, 1e308, -1.0]):
            terms = np.array([a, b, c][: len(coef)])
            with np.errstate(invalid="ignore", over="ignore"):
                s = np.full(n, -0.25)
                for t, w in enumerate(coef):
                    s = s + w * terms[t]
            want = routed(s, np.isnan(terms).any(axis=0), nan_right)
            sides, right = ni.direction_sides(np.ascontiguousarray(terms), np.array(coef), -0.25, nan_right)
            assert sides == want.tolist() and right == want.sum(), (n, nan_right, coef)
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_row_sides_follow_the_routing_rule(env):
    # The builders divide a node's rows by sides worked out several rows at
    # a time; a row sent to the other side than prediction sends it would
    # train its leaf on rows that never reach it. Ties (a value equal to the
    # threshold, c = 0 or -0), infinities, a NaN c and missing values on
    # either side, in every position of a vector.
    assert run_with_threads(SIDES_SCRIPT, 1, env=env).strip() == "ok"


SCALED_RANGE_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(4)
n = 5000  # the range settles in the first runs; most later runs fall inside it
base = np.column_stack([rng.normal(size=n), np.round(rng.normal(size=n) * 2) * 0.5])
base[::17, 1] = -0.0


def same(a, b):
    return np.array(a[:2]).view(np.int64).tolist() == np.array(b[:2]).view(np.int64).tolist() and a[2] == b[2]


cases = []
clean = base.copy()
clean[4000] = [np.inf, -np.inf]  # a NaN projection late, in a column pair without NaN
clean[3] = [np.inf, 0.0]  # and an unbounded range before it
clean[5] = [-np.inf, 0.0]
cases.append((clean, True))
cases.append((base * 1e300, True))  # corners beyond the doubles' range
missing = base.copy()
missing[rng.random(missing.shape) < 0.03] = np.nan
cases.append((missing, False))
late = base.copy()
late[4500, 0] = np.nan  # the only NaN, late
cases.append((late, False))
for X, is_clean in cases:
    for wx, wy, norm in [(0.8, 0.6, 1.0), (-0.3, 1.7, 0.5), (2.0, -1e-3, 3.0), (0.0, 1.0, 1.0)]:
        runs, full = ni.scaled_range_runs(X, wx, wy, norm, is_clean)
        assert same(runs, full), (wx, wy, norm, runs, full)
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_lineage_range_sweep_with_run_bounds_matches_the_full_sweep(env):
    # The lineage builder's range sweep passes over runs whose bounds keep
    # every projection inside the range so far; whether some projection is
    # NaN must still come out right, infinities included.
    assert run_with_threads(SCALED_RANGE_SCRIPT, 1, env=env).strip() == "ok"


SCALED_BINS_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(8)
n = 1031  # a remainder of rows that is no multiple of four


def bins_of(x, y, wx, wy, norm, B, missing_bin):
    z = (x * wx + y * wy) / norm
    present = z[~np.isnan(z)]
    zmin, zmax = present.min(), present.max()
    kernel, row = ni.scaled_bins(x, y, wx, wy, norm, zmin, (zmax - zmin) / B, B, missing_bin)
    assert kernel == row, (wx, wy, norm, B, [(k, a, b) for k, (a, b) in enumerate(zip(kernel, row)) if a != b][:5])


for B in (2, 7, 64, 255):
    # Projections on the bin boundaries and a few ulps on either side of
    # them, far from zero and near it, in random order.
    for offset in (0.0, 1.0, -3e5, 1e6, 1e12):
        edges = offset + np.arange(B + 1) * (17.0 / B)
        x = np.concatenate([edges, np.nextafter(edges, np.inf), np.nextafter(edges, -np.inf),
                            np.nextafter(np.nextafter(edges, np.inf), np.inf), rng.uniform(edges[0], edges[-1], n)])
        rng.shuffle(x)
        zero = np.zeros_like(x)
        for wx, norm in [(1.0, 1.0), (3.0, 3.0), (0.1, 0.7), (-2.5, 1.3)]:
            bins_of(x, zero, wx, 0.0, norm, B, False)
        y = np.round(rng.normal(size=x.size) * 4) * 0.25
        y[::13] = -0.0
        bins_of(x, y, 0.6, -0.8, 1.0, B, False)
        xm = x.copy()
        xm[rng.random(x.size) < 0.05] = np.nan
        bins_of(xm, y, 0.6, -0.8, 1.0, B, True)
# Norms and widths at the ends of the doubles' range.
x = rng.normal(size=n)
for scale, norm in [(1e-300, 1e-300), (1e300, 1e300), (1e-200, 1.0), (1e200, 1e-100)]:
    bins_of(x * scale, np.zeros(n), 1.0, 0.0, norm, 64, False)
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_lineage_bin_index_matches_its_one_row_definition(env):
    # The vector form may multiply by the reciprocals of norm and width and
    # take the divisions only for rows near a bin boundary: every row must
    # still get the bin that the two divisions give.
    assert run_with_threads(SCALED_BINS_SCRIPT, 1, env=env).strip() == "ok"


QUAD_SCRIPT = """
import numpy as np
import _nimbrel_internals as ni

rng = np.random.default_rng(11)
n = 1031  # blocks of 256 rows and a remainder that is no multiple of four
x1 = np.round(rng.normal(size=n) * 2) * 0.5
X2 = rng.normal(size=(n, 4))
X2[:, 3] = x1  # a second column equal to the first
x1[rng.random(n) < 0.05] = np.nan
X2[rng.random(X2.shape) < 0.05] = np.nan
X2[rng.random(n) < 0.1, 1] = -0.0
X2[5, 2], X2[6, 0] = np.inf, -np.inf
gs, hs = rng.normal(size=n), rng.uniform(0.05, 1.0, size=n)
for block in (256, 2048):
    together, alone = ni.masked_moments_quad(x1, X2, gs, hs, block)
    assert (together.view(np.int64) == alone.view(np.int64)).all(), (together, alone)
# The pairs of a block of four columns, any of them left out; the block's
# columns hold NaN, infinities and signed zeros too.
X4 = np.column_stack([x1, X2[:, 0], X2[:, 2], X2[:, 1]])
for present in ([True] * 6, [True, True, False, True, False, True], [False] * 4 + [True, False], [True] + [False] * 5):
    for block in (256, 2048):
        together, alone = ni.masked_moments_block(X4, gs, hs, present, block)
        assert (together.view(np.int64) == alone.view(np.int64)).all(), (present, together, alone)
        assert (together[~np.array(present)] == 0).all()
# The fast path's pairs have no NaN; their cross moments go by quads too.
x1c, X2c = np.nan_to_num(x1, nan=1.5), np.nan_to_num(X2, nan=-2.25, posinf=3.0, neginf=-3.0)
X2c[7, 1] = np.inf  # an infinite value gives an infinite or NaN sum, the same bits either way
for block in (256, 2048):
    passes, alone = ni.cross_moments_quad(x1c, X2c, hs, block)
    for together in passes:  # the same quad three times in one pass of several quads
        assert np.array(together).view(np.int64).tolist() == np.array(alone).view(np.int64).tolist(), (together, alone)
print("ok")
"""


@pytest.mark.parametrize("env", [{}, {"NIMBREL_KERNELS": "baseline"}], ids=["default", "baseline"])
def test_moments_of_four_pairs_on_interleaved_columns_match_each_pair_alone(env):
    # The pair search sums the moments of four pairs with one first column
    # at once, their second columns interleaved block by block, and the
    # pairs within one block of four columns two passes at a time, on both
    # paths; every sum must keep the bits of the pair's own row-order sum.
    assert run_with_threads(QUAD_SCRIPT, 1, env=env).strip() == "ok"


# --- pair search -------------------------------------------------------------------------

def pair_data(seed, n=300, nan_rows=0):
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=n)
    x2 = 0.5 * x1 + rng.normal(size=n)
    gs = np.tanh(x1 - 2.0 * x2) + 0.3 * rng.normal(size=n)
    hs = rng.uniform(0.05, 1.0, size=n)
    if nan_rows:
        x1[rng.choice(n, nan_rows, replace=False)] = NAN
    return np.column_stack([x1, x2]), gs, hs


def pair_split_record(res):
    """The members of an eval_2d result that every pair split shares."""
    return {k: res[k] for k in ("kind", "feature", "feature2", "threshold", "nan_right")}


@pytest.mark.parametrize("seed, nan_rows, lam", [(0, 0, 1.0), (1, 0, 0.0), (2, 12, 1.0), (3, 5, 0.3)])
def test_pair_direction_is_the_ridge_fit(seed, nan_rows, lam):
    # The direction is the unit-length slope vector of the hessian-weighted
    # ridge fit (with an intercept) of the Newton step on the two features,
    # over the rows where both are present; solved here as a least-squares
    # problem.
    cols, gs, hs = pair_data(seed, nan_rows=nan_rows)
    res = ni.eval_2d(cols, gs, hs, reg_lambda=lam)
    both = ~np.isnan(cols).any(axis=1)
    u, t = ridge_direction(cols[both, 0], cols[both, 1], gs[both], hs[both], lam)
    assert pair_split_record(res) == dict(kind=2, feature=0, feature2=1, threshold=0.0, nan_right=1)
    assert (res["weight"], res["weight2"]) == pytest.approx((u, t), abs=1e-10)
    assert res["weight"] ** 2 + res["weight2"] ** 2 == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("seed, nan_rows, lam, bins, n", [(0, 0, 1.0, 64, 300), (1, 0, 0.0, 7, 300),
                                                           (2, 12, 1.0, 64, 300), (3, 5, 0.3, 5, 300),
                                                           (4, 60, 1.0, 64, 5000)])
def test_pair_threshold_is_the_best_boundary(seed, nan_rows, lam, bins, n):
    # Given its direction, the pair's threshold must be the best boundary of
    # its histogram, scored directly on the rows. Without missing values the
    # histogram has 4 * bins bins over the range that the two columns' boxes
    # allow for the projection; with missing values, bins bins over the
    # projection's own range, the missing rows tried on both sides. The range
    # sweep passes over runs of rows by their bounds, most of them at 5000 rows.
    cols, gs, hs = pair_data(seed, n=n, nan_rows=nan_rows)
    res = ni.eval_2d(cols, gs, hs, reg_lambda=lam, hist_bins=bins)
    u, t = res["weight"], res["weight2"]
    z = cols[:, 0] * u + cols[:, 1] * t
    if nan_rows:
        lo, hi, nb = np.nanmin(z), np.nanmax(z), bins
    else:
        x1, x2 = cols[:, 0], cols[:, 1]
        corners = [a * u + b * t for a in (x1.min(), x1.max()) for b in (x2.min(), x2.max())]
        lo, hi, nb = min(corners), max(corners), 4 * bins
    candidates = boundary_gains(z, gs, hs, lam, lo, hi, nb)
    best = max(candidates.values())
    thr = -res["bias"]
    assert thr in candidates and candidates[thr] == pytest.approx(best, rel=1e-9)
    assert res["gain"] == pytest.approx(best, rel=1e-9)


@pytest.mark.parametrize("gs", [
    [], [-0.0], [0.0, -0.0], [1.0, -1.0], [-1.0, 1.0, -0.0], [0.1, 0.2, -0.30000000000000004, 2.5],
    [1e308, 1e308, -1e308], [math.inf, -math.inf], [math.inf, 1.0], [math.nan, 1.0],
    np.random.default_rng(3).normal(size=500).tolist(),
])
def test_node_totals_from_the_sums_equal_the_pass(gs):
    """Sh = H and Tg = -G (+0.0 for a zero total) equal, bit for bit, the
    sums of h and of -g over the rows, while G is finite."""
    hs = [abs(v) if v == v else 1.0 for v in gs]
    by_pass, from_sums = ni.node_totals(np.array(gs, dtype=float), np.array(hs, dtype=float))
    assert np.array(by_pass).view(np.uint64).tolist() == np.array(from_sums).view(np.uint64).tolist()


def test_exact_path_follows_missing_flag_not_rows():
    # A feature flagged as having missing values takes the exact path even
    # when the node's rows hold none: with 2 bins its threshold is then the
    # midpoint of the projection range.
    cols, gs, hs = pair_data(4)
    fast = ni.eval_2d(cols, gs, hs, hist_bins=2)
    exact = ni.eval_2d(cols, gs, hs, has_missing=[False, True], hist_bins=2)
    assert exact["kind"] == 2 and exact["weight"] == fast["weight"] and exact["weight2"] == fast["weight2"]
    z = cols[:, 0] * exact["weight"] + cols[:, 1] * exact["weight2"]
    zmin, zmax = float(z.min()), float(z.max())
    assert -exact["bias"] == 1 * ((zmax - zmin) / 2) + zmin
    assert fast["bias"] != exact["bias"]


def test_pair_search_picks_best_pair():
    rng = np.random.default_rng(5)
    n = 400
    x = rng.normal(size=(n, 3))
    gs = -np.sign(x[:, 1] + x[:, 2]) + 0.1 * rng.normal(size=n)
    hs = np.ones(n)
    cols = np.column_stack([x[:, 0], x[:, 1], x[:, 2]])
    res = ni.eval_2d(cols, gs, hs, features=[3, 5, 8])
    assert (res["kind"], res["feature"], res["feature2"]) == (2, 5, 8)
    # The best pair is the best of the pairs searched one by one.
    alone = {(a, b): ni.eval_2d(cols[:, [a, b]], gs, hs, features=[[3, 5, 8][a], [3, 5, 8][b]])
             for a, b in [(0, 1), (0, 2), (1, 2)]}
    assert all(r["kind"] == 2 for r in alone.values())
    assert res == alone[1, 2] and res["gain"] == max(r["gain"] for r in alone.values())
    # fast_dir 2 pairs only with the first screened feature.
    res2 = ni.eval_2d(cols, gs, hs, features=[3, 5, 8], fast_dir=2)
    assert res2 == max(alone[0, 1], alone[0, 2], key=lambda r: r["gain"])
    # Searches that reuse their workspaces, as a fit's nodes do, find the
    # same split again, the exact path's (NaN values) too.
    again = ni.eval_2d(cols, gs, hs, features=[3, 5, 8], repeats=3)
    assert len(again.pop("seconds")) == 3 and again == res
    cols[::7, 1] = np.nan
    once = ni.eval_2d(cols, gs, hs, features=[3, 5, 8])
    again = ni.eval_2d(cols, gs, hs, features=[3, 5, 8], repeats=3)
    assert again.pop("seconds") and again == once


def test_identical_columns():
    rng = np.random.default_rng(6)
    x = rng.normal(size=200)
    gs = -x + 0.2 * rng.normal(size=200)
    hs = np.ones(200)
    cols = np.column_stack([x, x])
    res = ni.eval_2d(cols, gs, hs, reg_lambda=1.0)
    assert res["kind"] == 2 and res["weight"] == res["weight2"]
    assert res["weight"] == pytest.approx(1 / math.sqrt(2), rel=1e-12)
    assert ni.eval_2d(cols, gs, hs, reg_lambda=0.0)["kind"] == 0
    # The degenerate candidate list [0, 0] pairs a feature with itself.
    res = ni.eval_2d(cols, gs, hs, features=[0, 0])
    assert (res["kind"], res["feature"], res["feature2"]) == (2, 0, 0)


@pytest.mark.parametrize("lam, kind", [(1.0, 2), (0.0, 0)])
def test_constant_column_paired_with_varying(lam, kind):
    rng = np.random.default_rng(7)
    x = rng.normal(size=100)
    cols = np.column_stack([np.full(100, 3.0), x])
    res = ni.eval_2d(cols, -x, np.ones(100), reg_lambda=lam)
    assert res["kind"] == kind
    if kind:
        assert abs(res["weight"]) < 1e-12 and abs(res["weight2"]) == pytest.approx(1.0)


@pytest.mark.parametrize("o", [0, 1])
def test_fewer_than_two_features_no_pair(o):
    rng = np.random.default_rng(8)
    cols = rng.normal(size=(50, o))
    res = ni.eval_2d(cols, rng.normal(size=50), np.ones(50))
    assert res == dict(gain=0.0, kind=0, feature=-1, feature2=-1, threshold=0.0, weight=0.0, weight2=0.0, bias=0.0,
                       nan_right=0)


def test_zero_gradients_no_pair():
    rng = np.random.default_rng(9)
    res = ni.eval_2d(rng.normal(size=(80, 3)), np.zeros(80), np.ones(80))
    assert res["kind"] == 0 and res["gain"] == 0.0


def direction_data(opposite):
    """Newton step x0 - x1 (opposite signs) or x0 + x1 (equal signs)."""
    rng = np.random.default_rng(10)
    x = rng.normal(size=(300, 2))
    gs = -(x[:, 0] + (-1.0 if opposite else 1.0) * x[:, 1])
    return x, gs, np.ones(300)


@pytest.mark.parametrize(
    "opposite, monotone, kept",
    [
        (True, [], True),
        (True, [1, 1], False),
        (True, [-1, -1], False),
        (True, [1, -1], True),
        (True, [1, 0], True),
        (False, [1, 1], True),
        (False, [1, -1], False),
        (False, [0, -1], True),
        (False, [2, 1], False),  # the signed entries are compared, not just their signs
        (False, [2, 2], True),
    ],
)
def test_monotone_direction_filter(opposite, monotone, kept):
    x, gs, hs = direction_data(opposite)
    res = ni.eval_2d(x, gs, hs, monotone=monotone)
    assert (res["kind"] == 2) == kept
    if kept:
        assert res["weight"] > 0 and (res["weight2"] < 0) == opposite
