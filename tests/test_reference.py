"""Training checked byte for byte against the pure-Python model in
`reference_model.py`.

Each case is a small random configuration (data and parameters drawn from a
fixed seed): the model bytes of `Booster.fit` (and `fit_more` where the case
asks for it) must equal those of the reference exactly.  On a mismatch the
assertion names the first differing field, tree, node and node member.
"""

import struct

import numpy as np
import pytest

import nimbrel_core as nc
from conftest import make_data
from model_bytes import read_model
from reference_model import (MT19937, RefBooster, get_feature_candidates, heap_select,
                             precompute_bins, refine_threshold, screen, std_shuffle)

# --------------------------------------------------------------------------- cases


def make_columns(rng, n, p, nan_frac):
    """Columns of mixed kinds: continuous, integer-valued, heavy ties,
    rounded (duplicates), constant; NaNs sprinkled in at random."""
    cols = []
    kinds = []
    for j in range(p):
        kind = rng.choice(["normal", "int", "ties", "round", "const", "uniform", "dup",
                           "allnan"], p=[0.25, 0.2, 0.15, 0.15, 0.04, 0.1, 0.1, 0.01])
        if kind == "dup" and j == 0:
            kind = "normal"
        if kind == "dup":
            # a copy (or a scaled copy) of an earlier column: equal screening
            # scores and collinear pairs
            src = int(rng.integers(0, j))
            cols.append(cols[src] * float(rng.choice([1.0, -2.0])))
            kinds.append(kinds[src])
            continue
        if kind == "normal":
            c = rng.normal(size=n)
        elif kind == "int":
            c = rng.integers(-3, 6, size=n).astype(float)
        elif kind == "ties":
            c = rng.choice([0.0, 1.0, 2.5], size=n, p=[0.6, 0.3, 0.1])
        elif kind == "round":
            c = np.round(rng.normal(scale=2.0, size=n), 1)
        elif kind == "const":
            c = np.full(n, 1.5)
        elif kind == "allnan":
            c = np.full(n, np.nan)
        else:
            c = rng.uniform(-10.0, 10.0, size=n)
        if nan_frac > 0 and rng.random() < 0.6:
            c = c.copy()
            c[rng.random(n) < nan_frac] = np.nan
        cols.append(c)
        kinds.append(str(kind))
    return np.column_stack(cols), kinds


def make_target(rng, X, objective, n_classes):
    n, p = X.shape
    Z = np.nan_to_num(X, nan=0.0)
    coef = rng.normal(size=p)
    s = Z @ coef + 0.5 * rng.normal(size=n)
    if p >= 2:
        s = s + 0.5 * Z[:, 0] * Z[:, 1]
    if objective == 0:
        return (s > np.median(s)).astype(float)
    if objective == 2:
        cuts = np.quantile(s, np.linspace(0, 1, n_classes + 1)[1:-1])
        return np.digitize(s, cuts).astype(float)
    y = 2.0 * s + rng.standard_t(3, size=n)
    if rng.random() < 0.3:
        y = np.round(y) + 0.0  # ties in the target (medians, quantile refits); no -0.0
    return y


def make_case(seed, n_range=(30, 301), p_range=(1, 6), depths=(0, 1, 2, 2, 3, 3)):
    """Parameters, data and call arguments of case `seed`."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(*n_range))
    p = int(rng.integers(*p_range))
    objective = int(rng.choice([0, 1, 2, 3], p=[0.35, 0.35, 0.25, 0.05]))
    lineage = objective != 2 and rng.random() < 0.3
    kw = dict(
        n_estimators=int(rng.integers(1, 7)),
        learning_rate=float(rng.choice([0.1, 0.3, 0.7])),
        max_depth=int(rng.choice(depths)),
        max_bins=int(rng.choice([0, 1, 2, 3, 7, 16, 64, 300])),
        reg_lambda=float(rng.choice([0.0, 0.5, 1.0, 3.0])) if objective != 2
        else float(rng.choice([0.5, 1.0, 3.0])),
        min_samples=int(rng.choice([1, 5, 10, 40])),
        n_screen=int(rng.choice([-1, -1, 0, 1, 2, 3, 7])),
        subsample=float(rng.choice([1.0, 1.0, 0.8, 0.5, 0.05])),
        colsample=float(rng.choice([1.0, 1.0, 0.6, 0.3, 0.0, 1.5])),
        seed=int(rng.integers(0, 2**32)),
        objective=objective,
        fast_dir=int(rng.choice([1, 2])),
        loss=int(rng.choice([0, 1, 2, 3])) if objective in (1, 3) else 0,
        alpha=float(rng.choice([0.0, 0.1, 0.5, 0.75, 0.9, 1.0])),
        clip=int(rng.integers(0, 2)),
        max_lineage=int(rng.integers(1, 4)) if lineage else 0,
    )
    nan_frac = float(rng.choice([0.0, 0.0, 0.05, 0.2]))
    X, kinds = make_columns(rng, n, p, nan_frac)
    if rng.random() < 0.3:
        kw["monotone"] = [int(v) for v in rng.choice([-1, 0, 1, -2, 3], size=p,
                                                    p=[0.3, 0.3, 0.3, 0.05, 0.05])]
        if lineage:
            kw["monotone"] = [0] * p  # the lineage builder takes no constraints
    if rng.random() < 0.25:
        kw["categorical"] = [int(k in ("int", "ties")) * int(rng.choice([1, 2])) for k in kinds]
    n_classes = int(rng.integers(2, 5))
    y = make_target(rng, X, objective, n_classes)
    special = rng.random()
    if special < 0.04:
        y = np.zeros(n) if objective != 1 else np.full(n, 2.5)  # one class / constant target
    elif special < 0.08 and objective == 2:
        y = np.where(y == 1, 0.0, y)  # a class without rows
    fit_kw = {}
    if rng.random() < 0.3:
        w = rng.uniform(0.2, 3.0, size=n)
        if rng.random() < 0.3:
            w[rng.random(n) < 0.1] = 0.0
            # a node of zero-weight rows with no regularisation would get 0/0
            # and NaN scores, whose order statistics (Huber, quantile) are
            # undefined
            kw["reg_lambda"] = max(kw["reg_lambda"], 0.5)
        fit_kw["sample_weight"] = w
    if rng.random() < 0.3:
        nv = int(rng.integers(10, 60))
        Xv, _ = make_columns(rng, nv, p, nan_frac)
        yv = make_target(rng, Xv, objective, n_classes)
        if objective == 2:
            yv = np.minimum(yv, y.max())
        kw["n_estimators"] += 3
        fit_kw.update(X_val=Xv, y_val=yv, es_patience=int(rng.integers(0, 4)),
                      es_tol=float(rng.choice([0.0, 1e-4, 1e-2, -1e-3])))
    more = None
    if rng.random() < 0.25:
        if rng.random() < 0.5:
            more = (X, y, int(rng.integers(1, 3)), fit_kw.get("sample_weight"))
        else:
            n2 = int(rng.integers(30, 200))
            X2, _ = make_columns(rng, n2, p, nan_frac)
            y2 = make_target(rng, X2, objective, n_classes)
            if objective == 2:
                y2 = np.minimum(y2, y.max())
            w2 = rng.uniform(0.5, 2.0, size=n2) if rng.random() < 0.3 else None
            more = (X2, y2, int(rng.integers(1, 3)), w2)
    return kw, X, y, fit_kw, more


def train_both(kw, X, y, fit_kw, more):
    booster = nc.Booster(**kw)
    booster.fit(X, y, **fit_kw)
    ref = RefBooster(**kw)
    ref.fit(X, y, **fit_kw)
    if more is not None:
        X2, y2, extra, w2 = more
        booster.fit_more(X2, y2, extra, *([] if w2 is None else [w2]))
        ref.fit_more(X2, y2, extra, w2)
    return booster, ref


# --------------------------------------------------------------------------- diff

MODEL_FIELDS = ["base_score", "learning_rate", "objective", "clip", "y_min", "y_max",
                "n_classes", "n_features", "gain_importance", "coef_importance",
                "pair_importance", "class_init"]
NODE_FIELDS = ["is_leaf", "value", "kind", "feature", "feature2", "threshold", "weight",
               "weight2", "bias", "left", "right", "nan_right", "gain", "dir_index",
               "leaf_values"]


def _same(a, b):
    if isinstance(a, float) and isinstance(b, float):
        return struct.pack("<d", a) == struct.pack("<d", b)
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(_same(u, v) for u, v in zip(a, b))
    return a == b


def first_difference(got: bytes, want: bytes) -> str:
    """Where two model byte strings first differ, in model terms."""
    if got == want:
        return ""
    a, b = read_model(got), read_model(want)
    # Trees first: a different tree usually explains different importances.
    if len(a.trees) != len(b.trees):
        prefix = f"tree count {len(a.trees)} != reference {len(b.trees)}; "
    else:
        prefix = ""
    for t, (ta, tb) in enumerate(zip(a.trees, b.trees)):
        for i in range(min(len(ta), len(tb))):
            for f in NODE_FIELDS:
                u, v = getattr(ta[i], f), getattr(tb[i], f)
                if not _same(u, v):
                    return (f"{prefix}tree {t} node {i} {f}: {u!r} != reference {v!r}\n"
                            f"  got node       {ta[i]}\n  reference node {tb[i]}")
        if len(ta) != len(tb):
            return f"{prefix}tree {t} has {len(ta)} nodes != reference {len(tb)}"
    if prefix:
        return prefix
    for f in MODEL_FIELDS:
        u, v = getattr(a, f), getattr(b, f)
        if not _same(u, v):
            return f"{f}: {u!r} != reference {v!r}"
    if len(a.directions) != len(b.directions):
        return f"direction count {len(a.directions)} != reference {len(b.directions)}"
    for d, (u, v) in enumerate(zip(a.directions, b.directions)):
        if not _same(u, v):
            return f"direction {d}: {u!r} != reference {v!r}"
    pos = next(i for i, (u, v) in enumerate(zip(got, want)) if u != v) \
        if len(got) == len(want) else min(len(got), len(want))
    return f"bytes differ at offset {pos} (lengths {len(got)}, {len(want)})"


def describe(kw, X, fit_kw, more):
    parts = [f"n={X.shape[0]} p={X.shape[1]} nan={int(np.isnan(X).sum())}", repr(kw)]
    if fit_kw:
        parts.append("fit: " + ", ".join(sorted(fit_kw)))
    if more is not None:
        parts.append(f"fit_more: n={more[0].shape[0]} extra={more[2]}")
    return "\n".join(parts)


# --------------------------------------------------------------------------- random table

CASE_SEEDS = list(range(80))


@pytest.mark.parametrize("seed", CASE_SEEDS)
def test_random_configuration(seed):
    kw, X, y, fit_kw, more = make_case(seed)
    booster, ref = train_both(kw, X, y, fit_kw, more)
    got, want = booster.serialize(), ref.serialize()
    assert got == want, describe(kw, X, fit_kw, more) + "\n" + first_difference(got, want)
    assert booster.best_iteration() == ref.best_iteration


@pytest.mark.parametrize("seed", range(1000, 1006))
def test_random_configuration_medium(seed):
    # more rows, more features and deeper trees than the table above
    kw, X, y, fit_kw, more = make_case(seed, n_range=(300, 1200), p_range=(3, 9),
                                       depths=(3, 4, 5))
    booster, ref = train_both(kw, X, y, fit_kw, more)
    got, want = booster.serialize(), ref.serialize()
    assert got == want, describe(kw, X, fit_kw, more) + "\n" + first_difference(got, want)


# --------------------------------------------------------------------------- targeted cases

def _both(kw):
    return nc.Booster(**kw), RefBooster(**kw)


def _fit(kw, X, y, **fit_kw):
    b, r = _both(kw)
    b.fit(X, y, **fit_kw)
    r.fit(X, y, **fit_kw)
    return b, r


def scenario_screen_cut_ties():
    # integer columns, two of them copies: equal screening scores at the cut
    X, y = make_data(1, n=120, p=5, seed=1, integer=True)
    X[:, 3] = X[:, 1]
    X[:, 4] = X[:, 0]
    return _fit(dict(objective=1, n_screen=2, max_depth=3, min_samples=2, n_estimators=3), X, y)


def scenario_one_feature_colsample():
    # p = 1 with sampling: the candidate list [0, 0] and a pair of one feature with itself
    X, y = make_data(1, n=80, p=1, seed=2)
    return _fit(dict(objective=1, colsample=0.5, max_depth=2, min_samples=2, n_estimators=3),
                X, y)


def scenario_lineage_nan():
    X, y = make_data(0, n=150, p=4, seed=3, nan_frac=0.1)
    return _fit(dict(objective=0, max_lineage=3, max_depth=3, colsample=0.6, n_screen=2,
                     min_samples=4, n_estimators=3), X, y)


def scenario_monotone_all():
    X, y = make_data(1, n=150, p=3, seed=4)
    return _fit(dict(objective=1, monotone=[1, -1, 1], max_depth=3, min_samples=3,
                     n_estimators=3), X, y)


def scenario_multiclass_fastdir2():
    X, y = make_data(2, n=150, p=4, seed=5, nan_frac=0.1)
    return _fit(dict(objective=2, fast_dir=2, max_depth=3, min_samples=3, n_estimators=3), X, y)


def scenario_quantile_tiny_subsample():
    X, y = make_data(1, n=100, p=3, seed=6)
    return _fit(dict(objective=1, loss=2, alpha=0.25, subsample=0.1, max_depth=2,
                     min_samples=2, n_estimators=4), X, y)


def scenario_refit_keeps_class_init():
    # a multiclass fit, then a binary fit on the same object: class_init stays
    kw = dict(objective=2, max_depth=2, min_samples=3, n_estimators=2)
    X, y = make_data(2, n=80, p=3, seed=9)
    b, r = _fit(kw, X, y)
    b2, r2 = nc.Booster(**{**kw, "objective": 0}), RefBooster(**{**kw, "objective": 0})
    blob = b.serialize()
    b2.deserialize(blob)
    r2.deserialize(blob)
    yb = (y > 0).astype(float)
    b2.fit(X, yb)
    r2.fit(X, yb)
    return b2, r2


def scenario_fit_more_after_load():
    # a loaded model grows with the receiver's parameters and the default engine
    X, y = make_data(1, n=120, p=4, seed=10)
    b, _ = _fit(dict(objective=1, max_depth=2, min_samples=3, n_estimators=2), X, y)
    kw = dict(objective=1, max_depth=3, min_samples=2, subsample=0.5, colsample=0.6,
              n_screen=2, seed=1)
    b2, r2 = _both(kw)
    blob = b.serialize()
    b2.deserialize(blob)
    r2.deserialize(blob)
    X2, y2 = make_data(1, n=100, p=4, seed=11)
    for extra in (2, 1):
        b2.fit_more(X2, y2, extra)
        r2.fit_more(X2, y2, extra)
    return b2, r2


def scenario_validation_without_patience():
    # a validation set with es_patience 0 trains every round without it
    X, y = make_data(0, n=80, p=3, seed=12)
    Xv, yv = make_data(0, n=30, p=3, seed=13)
    return _fit(dict(objective=0, max_depth=2, min_samples=2, n_estimators=3), X, y,
                X_val=Xv, y_val=yv, es_patience=0)


def scenario_early_stopping_multiclass():
    X, y = make_data(2, n=150, p=3, seed=14)
    Xv, yv = make_data(2, n=40, p=3, seed=15)
    return _fit(dict(objective=2, max_depth=3, min_samples=2, n_estimators=12,
                     learning_rate=0.7), X, y, X_val=Xv, y_val=yv, es_patience=2, es_tol=0.0)


def scenario_many_categories():
    # a categorical column with more than 8192 distinct values is cut at quantiles
    rng = np.random.default_rng(16)
    X = rng.permutation(8300).astype(float)[:, None] * 0.5
    y = np.sin(X[:, 0] / 500.0) + 0.1 * rng.normal(size=8300)
    return _fit(dict(objective=1, categorical=[1], max_depth=1, n_estimators=1), X, y)


def scenario_nan_colsample_and_constant_target():
    # colsample NaN samples nothing; a constant target leaves every gradient 0
    X, _ = make_data(1, n=60, p=3, seed=17, nan_frac=0.1)
    X[:, 2] = np.nan
    y = np.full(60, 1.25)
    return _fit(dict(objective=1, colsample=float("nan"), n_screen=1, max_depth=2,
                     min_samples=2, n_estimators=2), X, y)


def scenario_parallel_sizes():
    # sizes above the one-thread limits of the pair search and the score updates
    X, y = make_data(0, n=2100, p=6, seed=18, nan_frac=0.02)
    return _fit(dict(objective=0, max_depth=2, n_estimators=2, max_bins=16), X, y)


def scenario_screening_copies_divided_down_the_tree():
    # nodes below the first level take screening's copy of the candidates
    # from their parent's, divided with the rows, on several threads
    X, y = make_data(0, n=2400, p=8, seed=19, nan_frac=0.05)
    X[:, 5] = np.round(X[:, 5] * 2) * 0.5
    return _fit(dict(objective=0, n_screen=3, max_depth=5, min_samples=5, n_estimators=2, max_bins=16), X, y)


def scenario_screening_copies_divided_multiclass():
    X, y = make_data(2, n=1500, p=6, seed=20, nan_frac=0.05)
    return _fit(dict(objective=2, n_screen=2, max_depth=4, min_samples=20, n_estimators=2, max_bins=16), X, y)


def scenario_columns_kept_down_the_tree():
    # with every feature searched, each node's larger child keeps its
    # columns, divided with the rows, and the smaller one copies its own
    X, y = make_data(0, n=6000, p=6, seed=21, nan_frac=0.03)
    X[:, 2] = np.round(X[:, 2] * 2) * 0.5
    return _fit(dict(objective=0, max_depth=5, min_samples=5, n_estimators=2, max_bins=16), X, y)


def scenario_columns_kept_fast_dir_sampled_rows():
    X, y = make_data(1, n=5000, p=7, seed=22, nan_frac=0.02)
    return _fit(dict(objective=1, fast_dir=2, subsample=0.6, max_depth=4, min_samples=40, n_estimators=2,
                     max_bins=16), X, y)


SCENARIOS = {name[len("scenario_"):]: fn for name, fn in globals().items()
             if name.startswith("scenario_")}


@pytest.mark.parametrize("name", sorted(SCENARIOS))
def test_targeted_configuration(name):
    booster, ref = SCENARIOS[name]()
    got, want = booster.serialize(), ref.serialize()
    assert got == want, name + "\n" + first_difference(got, want)
    assert booster.best_iteration() == ref.best_iteration


def test_diff_helper_names_node_member():
    X, y = make_data(1, n=60, p=2, seed=7)
    b = nc.Booster(n_estimators=1, max_depth=1, objective=1, min_samples=2)
    b.fit(X, y)
    data = b.serialize()
    m = read_model(data)
    m.trees[0][0].gain += 1.0
    assert "tree 0 node 0 gain" in first_difference(m.to_bytes(), data)
    m = read_model(data)
    m.trees[0][1].value = -m.trees[0][1].value
    assert "tree 0 node 1 value" in first_difference(m.to_bytes(), data)


# --------------------------------------------------------------------------- library pieces

def test_shuffle_orders_the_folds():
    # (The engine's conformance value is checked with the fold tests.)
    # libstdc++ std::shuffle of 0..9 with mt19937(42)
    a = list(range(10))
    std_shuffle(a, MT19937(42))
    assert sorted(a) == list(range(10))
    folds = nc.make_folds(np.zeros(10), 10, 42, False)
    # make_folds(n, nf = n) puts the row at shuffled position j in fold j
    assert [int(v) for v in np.argsort(folds)] == a


@pytest.mark.parametrize(
    "scores, k, kept",
    [
        ([1.0, 1.0, 1.0, 1.0, 2.0], 3, [0, 1, 4]),  # the heap top among equals is evicted
        ([0.0] * 6, 4, [0, 1, 2, 3]),  # all equal: the first k stay
        ([1.0, 0.0, 1.0, 1.0, 1.0], 2, [0, 2]),  # later equals never replace
        ([0.0, 0.0, 0.0, 1.0, 1.0, 1.0], 4, [1, 3, 4, 5]),
        ([2.0, 1.0, 1.0, 1.0, 1.0, 3.0, 1.0], 3, [0, 1, 5]),
    ],
)
def test_heap_select_matches_libstdcxx(scores, k, kept):
    # expected sets are those of libstdc++'s std::partial_sort with the
    # comparison score[a] > score[b], taken from a compiled run
    got = heap_select(list(range(len(scores))), k, lambda a, b: scores[a] > scores[b])
    assert sorted(got) == kept


def test_reference_pieces_on_documented_examples():
    # Quantile edges of 1..100 with 4 bins.
    bins = precompute_bins([float(v) for v in range(1, 101)], 100, 1, 4, [])
    assert bins.edges[0] == [25.75, 50.5, 75.25]
    # Fifty 0s and fifty 1s: edges 0, 0.5, 1; empty bins take their lower edge.
    bins = precompute_bins([0.0] * 50 + [1.0] * 50, 100, 1, 4, [])
    assert bins.edges[0] == [0.0, 0.5, 1.0] and bins.bin_values[0] == [0.0, 0.0, 0.5, 1.0]
    # Categorical midpoints and codes.
    bins = precompute_bins([3.0, 1.0, 2.0, 3.0, 1.0], 5, 1, 64, [1])
    assert bins.edges[0] == [1.5, 2.5] and bins.bin_values[0] == [1.0, 2.0, 3.0]
    assert bins.bin_codes == [2, 0, 1, 2, 0]
    # Threshold refinement: a step at 10 on one row per bin.
    z = [k + 0.5 for k in range(64)]
    g = [1.0 if v < 10 else -1.0 for v in z]
    found, thr, _ = refine_threshold(z, g, [1.0] * 64, 0.0, sum(g), 64.0, 0.0, 64.0, False, 64)
    assert found and thr == 10.0
    # Screening with a constant gradient keeps the lowest-numbered candidates.
    Xs = np.random.default_rng(0).normal(size=(20, 4)).ravel().tolist()
    assert screen(Xs, 4, list(range(20)), [1.0] * 20, 2, [0, 1, 2, 3]) == [0, 1]
    # Candidate sampling: at least two, padded with 0 for one feature.
    assert get_feature_candidates(1, 0.5, MT19937(1)) == [0, 0]
    assert len(get_feature_candidates(10, 0.3, MT19937(1))) == 3
