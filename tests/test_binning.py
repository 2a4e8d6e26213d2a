"""Bin construction: quantile and categorical edges, bin codes, bin values,
missing and infinite values."""
import math

import numpy as np
import pytest

import _nimbrel_internals as nb
import reference_model

NAN = math.nan
INF = math.inf


def bins_of(columns, max_bins=64, categorical=()):
    X = np.array(columns, dtype=np.float64).T.copy() if len(columns) else np.zeros((0, 0))
    b = nb.precompute_bins(X, max_bins, list(categorical))
    # Training keeps no code matrix and codes values from the edges when it
    # needs them: those codes, and the bin values of a record built without
    # codes, must be the same in every case.
    np.testing.assert_array_equal(b["codes_from_edges"], b["bin_codes"])
    assert all(same_floats(a, c) for a, c in zip(b["lean_bin_values"], b["bin_values"]))
    return b


def column_bins(values, max_bins=64, categorical=False):
    b = bins_of([values], max_bins, [1] if categorical else [])
    return b["edges"][0], b["bin_values"][0], b["bin_codes"][:, 0].tolist(), b["has_missing"][0]


def same_floats(a, b):
    """Element-wise identical doubles (bit patterns; any NaN matches any NaN)."""
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    both_nan = np.isnan(a) & np.isnan(b)
    return bool(np.all(both_nan | (a.view(np.uint64) == b.view(np.uint64))))


def nearest_gap(a, b):
    """Largest distance from a value of `a` to the nearest value of sorted `b`."""
    a, b = np.asarray(a, dtype=float), np.asarray(b, dtype=float)
    if a.size == 0:
        return 0.0
    if b.size == 0:
        return INF
    i = np.searchsorted(b, a)
    below = b[np.clip(i - 1, 0, b.size - 1)]
    above = b[np.clip(i, 0, b.size - 1)]
    return float(np.max(np.minimum(np.abs(a - below), np.abs(a - above))))


def check_column(col, codes, edges, values, missing, max_bins, categorical):
    """What the bins of one column must satisfy, checked from the column's
    values without recomputing the bins."""
    nan = np.isnan(col)
    assert missing is bool(nan.any())
    E = np.asarray(edges, dtype=float)
    assert not np.isnan(E).any() and np.all(E[1:] > E[:-1])  # strictly increasing
    s = np.sort(col[~nan])
    if s.size == 0:
        assert E.size == 0 and values == [0.0] and not codes.any()
        return
    B = E.size + 1 + missing
    assert len(values) == B and codes.max() < B
    # Missing values take the last bin; a present value v takes bin c with
    # E[c - 1] <= v < E[c], so a value equal to an edge goes to the bin above.
    assert np.all(codes[nan] == B - 1)
    v, c = col[~nan], codes[~nan].astype(int)
    assert np.all(c <= E.size)
    assert np.all(np.concatenate([[-INF], E])[c] <= v)
    assert np.all((c == E.size) | (v < np.concatenate([E, [INF]])[c]))
    u = np.unique(s)
    if categorical and u.size <= 8192:
        # Cut at the midpoints of neighbouring distinct values (the upper
        # value where the midpoint of two infinities is NaN), so finite
        # values get one bin each.
        if np.isfinite(u).all():
            assert np.array_equal(c, np.searchsorted(u, v))
        with np.errstate(invalid="ignore"):
            mid = (u[:-1] + u[1:]) * 0.5
        assert same_floats(E, np.where(np.isnan(mid), u[1:], mid))
    else:
        # Edges at the distinct k/q quantiles of the column (linear
        # interpolation), q = 8192 for categorical columns with more values,
        # else max_bins, one less with missing values but at least 2.
        q = 8192 if categorical else max(2, max_bins - 1) if missing else max_bins
        if q <= 1:
            assert E.size == 0
        else:
            assert E.size <= q - 1
            if np.isfinite(s).all():
                cuts = np.quantile(s, np.arange(1, q) / q)
                tol = 1e-12 * (1.0 + np.abs(s).max())
                assert nearest_gap(E, cuts) <= tol and nearest_gap(cuts, E) <= tol
            else:
                assert s[0] <= E[0] and E[-1] <= s[-1]
    # Bin values: the mean of the bin's values; an empty bin takes its lower
    # edge (bin 0 its upper one); the missing bin 0.0.
    for b in range(B):
        members = col[codes == b]
        if missing and b == B - 1:
            assert values[b] == 0.0
        elif members.size == 0:
            assert values[b] == (E[b - 1] if b > 0 else E[0])
        elif np.isfinite(members).all():
            assert abs(values[b] - members.mean()) <= 1e-12 * np.abs(members).max()
        else:
            with np.errstate(invalid="ignore"):
                assert same_floats([values[b]], [members.sum()])


def check_bins(X, max_bins, categorical):
    got = nb.precompute_bins(X, max_bins, list(categorical))
    assert got["bin_codes"].dtype == np.uint16 and got["bin_codes"].shape == X.shape
    np.testing.assert_array_equal(got["codes_from_edges"], got["bin_codes"])
    for j in range(X.shape[1]):
        check_column(X[:, j], got["bin_codes"][:, j], got["edges"][j], got["bin_values"][j], got["has_missing"][j],
                     max_bins, j < len(categorical) and categorical[j] != 0)
    return got


def matches_training_model(X, max_bins, categorical):
    """Bins equal, bit for bit, those of the pure-Python training model."""
    got = nb.precompute_bins(X, max_bins, list(categorical))
    n, p = X.shape
    ref = reference_model.precompute_bins(X.ravel().tolist(), n, p, max_bins, list(categorical))
    assert got["has_missing"] == ref.has_missing
    assert got["bin_codes"].ravel().tolist() == ref.bin_codes
    return all(same_floats(got["edges"][j], ref.edges[j]) and same_floats(got["bin_values"][j], ref.bin_values[j])
               for j in range(p))


# ---------------------------------------------------------------------------
# Single-column cases with fully known results.

ONE_TO_100 = [float(v) for v in range(1, 101)]
ZEROS_ONES = [0.0] * 50 + [1.0] * 50


@pytest.mark.parametrize(
    "values, max_bins, categorical, edges, bin_values, codes, missing",
    [
        # evenly spaced quantiles with interpolation
        (ONE_TO_100, 4, False, [25.75, 50.5, 75.25], [13.0, 38.0, 63.0, 88.0],
         [0] * 25 + [1] * 25 + [2] * 25 + [3] * 25, False),
        # values equal to an edge go to the bin above; empty bins take their lower edge
        (ZEROS_ONES, 4, False, [0.0, 0.5, 1.0], [0.0, 0.0, 0.5, 1.0], [1] * 50 + [3] * 50, False),
        # single non-missing value: one edge, empty bin 0 valued at that edge
        ([NAN, 2.5, NAN], 64, False, [2.5], [2.5, 2.5, 0.0], [2, 1, 2], True),
        ([NAN, 2.5, NAN], 1, False, [2.5], [2.5, 2.5, 0.0], [2, 1, 2], True),
        # max_bins <= 1 without missing values: one bin, no edges
        ([4.0, 1.0, 3.0, 2.0], 1, False, [], [2.5], [0, 0, 0, 0], False),
        ([4.0, 1.0, 3.0, 2.0], 0, False, [], [2.5], [0, 0, 0, 0], False),
        ([4.0, 1.0, 3.0, 2.0], -7, False, [], [2.5], [0, 0, 0, 0], False),
        ([5.0], 64, False, [5.0], [5.0, 5.0], [1], False),
        # ... with missing values: the median as the only edge, plus the missing bin
        ([4.0, 1.0, 3.0, NAN, 2.0], 1, False, [2.5], [1.5, 3.5, 0.0], [1, 0, 1, 2, 0], True),
        ([4.0, 1.0, 3.0, NAN, 2.0], 0, False, [2.5], [1.5, 3.5, 0.0], [1, 0, 1, 2, 0], True),
        ([4.0, 1.0, 3.0, NAN, 2.0], -(2**31), False, [2.5], [1.5, 3.5, 0.0], [1, 0, 1, 2, 0], True),
        ([4.0, 1.0, 3.0, NAN, 2.0], 3, False, [2.5], [1.5, 3.5, 0.0], [1, 0, 1, 2, 0], True),
        # all missing
        ([NAN, NAN, NAN], 64, False, [], [0.0], [0, 0, 0], True),
        ([NAN, NAN], 64, True, [], [0.0], [0, 0], True),
        # categorical: one bin per distinct value whatever max_bins is
        ([3.0, 1.0, 2.0, 3.0, 1.0], 64, True, [1.5, 2.5], [1.0, 2.0, 3.0], [2, 0, 1, 2, 0], False),
        ([3.0, 1.0, 2.0, 3.0, 1.0], 1, True, [1.5, 2.5], [1.0, 2.0, 3.0], [2, 0, 1, 2, 0], False),
        ([3.0, NAN, 1.0], 2, True, [2.0], [1.0, 3.0, 0.0], [1, 2, 0], True),
        ([7.0, 7.0, NAN], 64, True, [], [7.0, 0.0], [0, 0, 1], True),
        ([7.0, 7.0], 64, True, [], [7.0], [0, 0], False),
        # the same column read as numeric
        ([3.0, 1.0, 2.0, 3.0, 1.0], 5, False, [1.0, 1.6, 2.4, 3.0], [1.0, 1.0, 2.0, 2.4, 3.0],
         [4, 1, 2, 4, 1], False),
    ],
)
def test_column_bins(values, max_bins, categorical, edges, bin_values, codes, missing):
    got_edges, got_values, got_codes, got_missing = column_bins(values, max_bins, categorical)
    assert got_edges == edges
    assert got_values == bin_values
    assert got_codes == codes
    assert got_missing is missing


def test_numeric_cut_points_use_the_literal_formula():
    # -0.0 + 0.0 * 0.0 is +0.0: the cut point is computed, not copied from the sample.
    edges, values, codes, _ = column_bins([-0.0, -0.0, -0.0], max_bins=2)
    assert edges == [0.0] and math.copysign(1.0, edges[0]) == 1.0
    assert codes == [1, 1, 1]
    assert math.copysign(1.0, values[0]) == 1.0


def test_columns_are_independent_and_categorical_list_may_be_short():
    b = bins_of([[3.0, 1.0, 2.0, 3.0, 1.0], [NAN] * 5, [3.0, 1.0, 2.0, 3.0, 1.0]],
                max_bins=2, categorical=[1])
    assert b["edges"] == [[1.5, 2.5], [], [2.0]]
    assert b["bin_values"] == [[1.0, 2.0, 3.0], [0.0], [1.0, 8.0 / 3]]
    assert b["has_missing"] == [False, True, False]
    assert b["bin_codes"].dtype == np.uint16
    assert b["bin_codes"].tolist() == [[2, 0, 1], [0, 0, 0], [1, 0, 1], [2, 0, 1], [0, 0, 0]]


@pytest.mark.parametrize("shape", [(0, 3), (0, 0), (4, 0)])
def test_empty_matrices(shape):
    b = nb.precompute_bins(np.zeros(shape), 64, [])
    p = shape[1]
    assert b["bin_codes"].shape == shape
    assert b["edges"] == [[]] * p
    assert b["bin_values"] == [[0.0]] * p
    assert b["has_missing"] == [False] * p


# ---------------------------------------------------------------------------
# Categorical limit of 8192 distinct values.

def test_categorical_with_8192_values_gets_midpoints():
    rng = np.random.default_rng(5)
    values = rng.permutation(8192).astype(np.float64)
    edges, bin_values, codes, _ = column_bins(values.tolist(), max_bins=4, categorical=True)
    assert edges == [k - 0.5 for k in range(1, 8192)]
    assert codes == values.astype(int).tolist()
    assert bin_values == [float(k) for k in range(8192)]


@pytest.mark.parametrize("with_missing", [False, True])
def test_categorical_beyond_8192_values_falls_back_to_quantiles(with_missing):
    rng = np.random.default_rng(6)
    values = rng.permutation(8193).astype(np.float64) * 0.37
    if with_missing:
        values = np.concatenate([values, [NAN, NAN]])
    X = values[:, None]
    b = nb.precompute_bins(X, 3, [1])
    assert len(b["edges"][0]) <= 8191
    assert len(b["bin_values"][0]) == len(b["edges"][0]) + (2 if with_missing else 1)
    # quantile cut points with q = 8192, whatever max_bins and the missing values
    check_bins(X, 3, [1])
    assert matches_training_model(X, 3, [1])


# ---------------------------------------------------------------------------
# Infinite values: ordinary extremes, never a NaN edge.

@pytest.mark.parametrize(
    "values, max_bins, categorical, edges, codes",
    [
        # inf - inf between equal infinities: the upper sample
        ([INF, INF, INF, 1.0], 4, False, [INF], [1, 1, 1, 0]),
        ([-INF, -INF, -INF, 1.0], 4, False, [-INF, 1.0], [1, 1, 1, 2]),
        # -inf + inf with a fractional position: the upper sample
        ([INF, -INF], 2, False, [INF], [1, 0]),
        # 0 * inf on an exact position: the lower sample
        ([-INF, INF, -INF], 2, False, [-INF], [1, 1, 1]),
        ([1.0, INF, 2.0], 2, False, [2.0], [0, 1, 1]),
        ([1.0, INF, 2.0, NAN], 2, False, [2.0], [0, 1, 1, 2]),
        # finite next to an infinity without a NaN
        ([1.0, INF], 2, False, [INF], [0, 1]),
        # categorical midpoints
        ([INF, -INF, INF], 64, True, [INF], [1, 0, 1]),
        ([INF, -INF, 0.0, NAN], 64, True, [-INF, INF], [2, 1, 1, 3]),
    ],
)
def test_infinite_values(values, max_bins, categorical, edges, codes):
    got_edges, got_values, got_codes, _ = column_bins(values, max_bins, categorical)
    assert got_edges == edges
    assert got_codes == codes
    assert max(got_codes) < len(got_values)


def test_infinite_values_keep_the_bin_rules():
    rng = np.random.default_rng(11)
    pool = np.array([-INF, INF, NAN, -1.0, 0.5, 2.0])
    X = rng.choice(pool, size=(60, 8))
    X[:, 0] = INF
    X[:, 1] = -INF
    X[:30, 2] = -INF
    X[30:, 2] = INF
    for max_bins in (1, 2, 3, 5, 64):
        check_bins(X, max_bins, [0, 0, 0, 0, 1, 1, 0, 1])


# ---------------------------------------------------------------------------
# Random matrices: the bin rules, and the same bits as the training model.

def random_matrix(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 400))
    cols = [
        rng.normal(size=n) * 10.0,
        rng.integers(-4, 5, size=n) * 0.5,
        rng.integers(0, 30, size=n).astype(np.float64),
        rng.exponential(size=n),
        np.full(n, 3.25),
        rng.normal(size=n),
    ]
    X = np.stack(cols, axis=1)
    X[rng.random(X.shape) < 0.15 * rng.integers(0, 2, size=X.shape[1])] = NAN
    if seed % 2:
        X[:, 5] = NAN
    categorical = rng.integers(0, 2, size=X.shape[1]).tolist()
    return X, categorical


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("max_bins", [1, 2, 3, 16, 64, 500])
def test_random_matrices(seed, max_bins):
    X, categorical = random_matrix(seed)
    for cat in (categorical, []):
        check_bins(X, max_bins, cat)
        assert matches_training_model(X, max_bins, cat)


def long_columns(seed):
    """Columns long enough for the radix sort, with the values that test it:
    negatives, duplicates, one sign of zero each, infinities, subnormals and
    huge magnitudes; a column mixes both zeros."""
    rng = np.random.default_rng(seed)
    n = 5000
    cols = [
        rng.normal(size=n) * 1e3,
        rng.integers(-20, 21, size=n) * 0.25,  # +0.0 only
        -rng.integers(0, 6, size=n).astype(np.float64),  # -0.0 only
        np.where(rng.random(n) < 0.05, rng.choice([-INF, INF], size=n), rng.exponential(size=n)),
        rng.normal(size=n) * 1e-310,
        rng.normal(size=n) * 1e300,
        rng.choice([-0.0, 0.0, 1.5, -2.0], size=n),
    ]
    X = np.stack(cols, axis=1)
    X[rng.random(X.shape) < 0.02] = NAN
    return X


@pytest.mark.parametrize("seed", range(2))
@pytest.mark.parametrize("max_bins", [3, 64, 9000])
def test_long_columns(seed, max_bins):
    X = long_columns(seed)
    for categorical in ([], [1] * X.shape[1]):
        check_bins(X, max_bins, categorical)
        finite_one_zero = [0, 1, 2, 4, 5]
        assert matches_training_model(X[:, finite_one_zero].copy(), max_bins, categorical[:5])


def test_non_contiguous_input_is_binned_like_a_copy():
    X, categorical = random_matrix(3)
    Xf = np.asfortranarray(X)
    a = nb.precompute_bins(Xf[:, ::2], 16, categorical[::2])
    b = nb.precompute_bins(np.ascontiguousarray(X[:, ::2]), 16, categorical[::2])
    assert np.array_equal(a["bin_codes"], b["bin_codes"])
    assert a["edges"] == b["edges"]


def test_oversized_max_bins_is_capped_at_16_bit_codes():
    values = np.random.default_rng(2).normal(size=(300, 1))
    big = nb.precompute_bins(values, 2**31 - 1, [])
    cap = nb.precompute_bins(values, 65536, [])
    assert big["edges"] == cap["edges"]
    assert np.array_equal(big["bin_codes"], cap["bin_codes"])


def test_precompute_bins_rejects_non_matrix():
    with pytest.raises(ValueError, match="X"):
        nb.precompute_bins(np.zeros(5), 64, [])


# ---------------------------------------------------------------------------
# unique_sorted

@pytest.mark.parametrize(
    "values, expected",
    [
        ([3.0, 1.0, 2.0, 3.0, 1.0], [1.0, 2.0, 3.0]),
        ([], []),
        ([5.0], [5.0]),
        ([1.0, 1.0 + 2**-52, 1.0], [1.0, 1.0 + 2**-52]),
        ([INF, -INF, INF, 0.0], [-INF, 0.0, INF]),
        ([0.0, -0.0], [0.0]),
    ],
)
def test_unique_sorted(values, expected):
    assert nb.unique_sorted(values) == expected


def test_unique_sorted_rejects_nan():
    with pytest.raises(ValueError, match="values"):
        nb.unique_sorted([1.0, NAN])
