"""Fold assignment and target encoding.

Fold vectors are checked bit for bit against a pure-Python model of the
standard library pieces they are built from: the 32-bit Mersenne Twister,
libstdc++'s uniform_int_distribution (Lemire downscaling for a 32-bit
engine) and libstdc++'s std::shuffle (two swap positions per engine draw
when the range allows it). Target encodings are checked against worked
examples and against a row-by-row computation straight from the
definition (mean and variance of the rows of other folds).
"""

import itertools

import numpy as np
import pytest

import nimbrel_core as nc
from std_random import MASK32, MT19937, std_shuffle


def trunc_div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def assign(rows, nf, rng, out):
    std_shuffle(rows, rng)
    m = len(rows)
    for j, r in enumerate(rows):
        out[r] = trunc_div(j * nf, m)


def ref_folds(n, nf, seed):
    out = [0] * n
    assign(list(range(n)), nf, MT19937(seed), out)
    return out


def ref_stratified_candidates(groups, nf, seed):
    """Fold vectors for every visiting order of the groups (group id per row)."""
    members = {}
    for i, g in enumerate(groups):
        members.setdefault(g, []).append(i)
    results = []
    for order in itertools.permutations(members):
        rng = MT19937(seed)
        out = [0] * len(groups)
        for g in order:
            assign(list(members[g]), nf, rng, out)
        results.append(out)
    return results


def test_mt19937_model_matches_reference_value():
    # The standard's conformance value: 10000th draw of a default-seeded engine.
    rng = MT19937(5489)
    for _ in range(9999):
        rng()
    assert rng() == 4123659995


# ---------------------------------------------------------------- make_folds

@pytest.mark.parametrize(
    "n, nf, seed",
    [
        (10, 3, 0), (10, 3, 42), (11, 4, MASK32), (1, 5, 7), (2, 2, 1), (3, 2, 1),
        (10, 20, 3),      # nf > n: every row its own fold
        (10, 0, 1),       # nf = 0: all zero
        (10, -3, 5),      # negative nf: truncation toward zero
        (257, 7, 123),
        (65535, 7, 9),    # largest list shuffled two positions per draw
        (65536, 7, 9),    # smallest list shuffled one position per draw
    ],
)
def test_folds_match_libstdcxx_shuffle(n, nf, seed):
    got = nc.make_folds(np.zeros(n), nf, seed, False)
    assert got.dtype == np.int32 and got.shape == (n,)
    assert got.tolist() == ref_folds(n, nf, seed)


def test_folds_ten_rows_three_folds():
    y = np.arange(10.0)
    a = nc.make_folds(y, 3, 42, False)
    assert np.bincount(a).tolist() == [4, 3, 3]
    # Fold k is exactly the rows at shuffled positions floor(3j/10) == k.
    perm = list(range(10))
    std_shuffle(perm, MT19937(42))
    for k, positions in enumerate([range(0, 4), range(4, 7), range(7, 10)]):
        assert set(np.flatnonzero(a == k)) == {perm[j] for j in positions}
    assert np.array_equal(nc.make_folds(y, 3, 42, False), a)
    # With nf = n the fold vector is the inverse permutation, so any change of
    # permutation shows.
    assert not np.array_equal(nc.make_folds(y, 10, 42, False), nc.make_folds(y, 10, 43, False))


@pytest.mark.parametrize("stratified", [False, True])
def test_folds_trivial_shapes(stratified):
    empty = nc.make_folds(np.zeros(0), 3, 1, stratified)
    assert empty.dtype == np.int32 and empty.shape == (0,)
    assert nc.make_folds(np.arange(9.0), 1, 5, stratified).tolist() == [0] * 9
    assert nc.make_folds(np.arange(9.0), 0, 5, stratified).tolist() == [0] * 9


@pytest.mark.parametrize("y", [np.full(12, 3.0), np.array([0.5, 1.4] * 6), np.array([-0.5, -1.0, -1.4] * 4)])
def test_one_label_group_equals_unstratified(y):
    for seed in (0, 17):
        assert np.array_equal(nc.make_folds(y, 4, seed, True), nc.make_folds(y, 4, seed, False))


nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize(
    "values, groups",
    [
        # llround rounds half away from zero; 0.49999999999999994 stays 0.
        ([0.5, 1.4, -0.5, 0.49999999999999994], [1, 1, -1, 0]),
        ([2.5, -2.5, 3.0, -1.5], [3, -3, 3, -2]),
        # Labels without a 64-bit rounding share one group.
        ([nan, inf, -inf, 1e300, -1e19, 0.0], ["x", "x", "x", "x", "x", 0]),
    ],
)
def test_stratified_groups_by_rounded_label(values, groups):
    reps = 5
    y = np.array(values * reps)
    g = groups * reps
    for seed in (1, 99):
        got = nc.make_folds(y, 3, seed, True).tolist()
        assert got in ref_stratified_candidates(g, 3, seed)


def test_stratified_near_equal_per_label():
    rng = np.random.default_rng(0)
    y = rng.integers(0, 4, 203).astype(float)
    y[:9] = np.nan
    folds = nc.make_folds(y, 5, 7, True)
    key = np.where(np.isnan(y), -1, y)
    for label in np.unique(key):
        sizes = np.bincount(folds[key == label], minlength=5)
        assert sizes.max() - sizes.min() <= 1
    assert np.array_equal(folds, nc.make_folds(y, 5, 7, True))


# ----------------------------------------------------------- target encoding

def shrunk(values, prior_mean, prior_var):
    """Empirical-Bayes estimate from the targets `values` of one category:
    their mean with weight m * prior_var / (m * prior_var + their variance),
    the prior mean with the rest; the prior mean alone when there are no
    values or both variances are 0."""
    m = len(values)
    if m == 0:
        return prior_mean
    v = prior_var * m
    w = np.var(values) + v
    if w <= 0:
        return prior_mean
    lam = v / w
    return (1 - lam) * prior_mean + np.mean(values) * lam


def direct_te(codes, y, folds, K):
    """Row by row: the encoding of a row from the rows of the other folds
    (only rows with a valid code count), the full map from all rows."""
    codes, y, folds = np.asarray(codes), np.asarray(y, dtype=float), np.asarray(folds)
    valid = (codes >= 0) & (codes < K)

    def prior(rows):
        return (y[rows].mean(), y[rows].var()) if rows.any() else (0.0, 0.0)

    enc = []
    for c, f in zip(codes, folds):
        other = valid & (folds != f)
        mu, var = prior(other)
        enc.append(shrunk(y[other & (codes == c)], mu, var) if 0 <= c < K else mu)
    gmean, gvar = prior(valid)
    return np.array(enc), np.array([shrunk(y[valid & (codes == c)], gmean, gvar) for c in range(K)]), gmean


def te(codes, y, folds, K, nf):
    return nc.te_fit_transform(np.asarray(codes, np.int64), np.asarray(y, float),
                               np.asarray(folds, np.int32), K, nf)


def test_te_hand_computed_example():
    codes, y, folds = [0, 1, 0, 1, 2], [1.0, 2.0, 3.0, 4.0, 5.0], [0, 0, 1, 1, 1]
    enc, full, gmean = te(codes, y, folds, 3, 2)
    assert isinstance(gmean, float) and enc.dtype == full.dtype == np.float64
    # Out of fold every category has a single row (variance 0, lambda 1),
    # except code 2, which only fold 1 holds: it gets the fold-1 prior 1.5.
    assert enc.tolist() == [3.0, 4.0, 1.0, 2.0, 1.5]
    # Full map: gmean 3, gvar 2; codes 0 and 1 have within variance 1 over two
    # rows, lambda = 4/5; code 2 is a single row.
    assert gmean == 3.0
    assert full == pytest.approx([0.2 * 3 + 2 * 0.8, 0.2 * 3 + 3 * 0.8, 5.0], abs=1e-15)


@pytest.mark.parametrize("n, K, nf, seed", [(300, 7, 5, 0), (50, 3, 1, 1), (40, 0, 3, 2), (200, 40, 4, 3)])
def test_te_matches_the_definition_row_by_row(n, K, nf, seed):
    rng = np.random.default_rng(seed)
    codes = rng.integers(-2, K + 2, n)  # includes invalid codes on both sides
    y = rng.normal(size=n) * 3 + rng.integers(0, 2, n)
    folds = rng.integers(0, nf, n).astype(np.int32)
    enc, full, gmean = nc.te_fit_transform(codes, y, folds, K, nf)
    d_enc, d_full, d_gmean = direct_te(codes, y, folds, K)
    np.testing.assert_allclose(enc, d_enc, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(full, d_full, rtol=1e-12, atol=1e-14)
    assert gmean == pytest.approx(d_gmean, rel=1e-12, abs=1e-14)


def test_te_category_in_one_fold_gets_fold_prior():
    # Each category lives in one fold only, so no row has out-of-fold data for
    # its category and gets the prior of its fold (the other fold's mean).
    enc, full, gmean = te([0, 0, 1, 1], [1.0, 3.0, 5.0, 7.0], [0, 0, 1, 1], 2, 2)
    assert enc.tolist() == [6.0, 6.0, 2.0, 2.0]
    # The map uses all rows: gmean 4, gvar 5, within variance 1 over two rows,
    # lambda = 10/11 towards the category means 2 and 6.
    assert gmean == 4.0
    assert full == pytest.approx([4 / 11 + 20 / 11, 4 / 11 + 60 / 11], abs=1e-14)


def test_te_zero_within_variance_gives_out_of_fold_mean():
    # Code 0 has target 5 in every fold; the other rows make sigma^2 > 0.
    codes = [0, 1, 0, 1, 0, 1]
    y = [5.0, 0.0, 5.0, 9.0, 5.0, 2.0]
    folds = [0, 0, 1, 1, 2, 2]
    enc, full, _ = te(codes, y, folds, 2, 3)
    assert enc[[0, 2, 4]].tolist() == [5.0, 5.0, 5.0]
    assert full[0] == 5.0


def test_te_constant_target():
    rng = np.random.default_rng(4)
    codes = rng.integers(-1, 5, 60)
    folds = rng.integers(0, 3, 60)
    enc, full, gmean = te(codes, np.full(60, 2.0), folds, 4, 3)
    assert (enc == 2.0).all() and (full == 2.0).all() and gmean == 2.0


def test_te_single_fold():
    codes, y = [0, 1, 0, 1], [1.0, 2.0, 3.0, 6.0]
    enc, full, gmean = te(codes, y, [0, 0, 0, 0], 2, 1)
    assert enc.tolist() == [0.0] * 4  # no rows outside the only fold: prior 0
    # gmean 3, gvar 12.5 - 9 = 3.5; code 0: mean 2, within variance 1,
    # lambda = 7/8; code 1: mean 4, within variance 4, lambda = 7/11.
    assert gmean == 3.0
    assert full.tolist() == pytest.approx([3.0 / 8 + 2.0 * 7 / 8, 3.0 * 4 / 11 + 4.0 * 7 / 11], rel=1e-15)


def test_te_invalid_codes_change_nothing():
    codes = [0, 1, 0, 1, 1, 0]
    y = [1.0, 2.0, 3.0, 6.0, 2.5, 0.5]
    folds = [0, 1, 1, 0, 2, 2]
    base = te(codes, y, folds, 2, 3)
    # Append invalid rows with extreme targets.
    enc, full, gmean = te(codes + [-1, 2, 7], y + [1e6, -1e6, 3e5], folds + [0, 1, 2], 2, 3)
    assert np.array_equal(enc[:6], base[0]) and np.array_equal(full, base[1]) and gmean == base[2]
    # Each invalid row gets the prior of its fold: the mean of valid rows elsewhere.
    assert enc[6:].tolist() == [np.mean([3.0, 2.0, 2.5, 0.5]), np.mean([1.0, 6.0, 2.5, 0.5]),
                                np.mean([1.0, 6.0, 3.0, 2.0])]


def test_te_no_categories():
    enc, full, gmean = te([0, 1, 2], [1.0, 2.0, 3.0], [0, 1, 0], 0, 2)
    assert enc.tolist() == [0.0] * 3 and full.shape == (0,) and gmean == 0.0


def test_te_transform():
    full_map = np.array([1.5, -2.0, 7.25])
    out = nc.te_transform(np.array([-1, 0, 3, 2, 1, 2**62]), full_map, 0.5)
    assert out.dtype == np.float64
    assert out.tolist() == [0.5, 1.5, 0.5, 7.25, -2.0, 0.5]
    assert nc.te_transform(np.zeros(0, np.int64), full_map, 0.5).shape == (0,)
    assert nc.te_transform([0, 1], [], -3.0).tolist() == [-3.0, -3.0]


def test_functions_in_order_and_by_keyword():
    public = [k for k in vars(nc) if not k.startswith("_")]
    assert public[:3] == ["make_folds", "te_fit_transform", "te_transform"]
    folds = nc.make_folds(y=[1.0, 0.0, 1.0, 0.0], nf=2, seed=3, stratified=True)
    enc, full, g = nc.te_fit_transform(codes=[0, 1, 0, 1], y=[1.0, 0.0, 1.0, 0.0], folds=folds, K=2, nf=2)
    assert nc.te_transform(codes=[1, 5], full_map=full, gmean=g).tolist() == [full[1], g]


# --------------------------------------------------------------- bad input

GOOD = dict(codes=np.array([0, 1, 0]), y=np.array([1.0, 2.0, 3.0]), folds=np.array([0, 1, 1], np.int32), K=2, nf=2)


@pytest.mark.parametrize(
    "change, name",
    [
        (dict(y=np.array([1.0, 2.0])), "y"),
        (dict(y=np.array([1.0, 2.0, 3.0, 4.0])), "y"),              # another table's targets
        (dict(folds=np.array([0, 1], np.int32)), "folds"),
        (dict(folds=np.array([0, 1, 1, 0], np.int32)), "folds"),
        (dict(codes=np.array([[0, 1, 0], [1, 0, 1]])), "codes"),  # a table of codes
        (dict(folds=np.array([0, -1, 1], np.int32)), "folds"),
        (dict(folds=np.array([0, 2, 1], np.int32)), "folds"),
        (dict(nf=0), "folds"),
        (dict(K=-1), "K"),
        (dict(nf=-2), "nf"),
        (dict(K=2**30, nf=2**30), "K, nf"),
        (dict(codes=np.int64(3)), "codes"),
        (dict(codes=np.zeros((3, 0), np.int64)), "codes"),
    ],
)
def test_te_fit_transform_rejects(change, name):
    with pytest.raises(ValueError, match=f"^{name}:"):
        nc.te_fit_transform(**{**GOOD, **change})


def test_make_folds_rejects():
    with pytest.raises(ValueError, match="^y:"):
        nc.make_folds(np.float64(1.0), 2, 0, False)
    with pytest.raises(ValueError, match="^y:"):
        nc.make_folds(np.zeros((4, 0)), 2, 0, True)
    with pytest.raises(TypeError):
        nc.make_folds(np.zeros(4), 2, -1, False)   # seed is unsigned
