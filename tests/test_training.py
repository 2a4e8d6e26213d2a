"""Training through the Booster: fit, fit_more, boosting rounds, the tree
builders' behaviour, reproducibility and rejection of bad input."""
import json
import math

import numpy as np
import pytest

import nimbrel_core as nc
from conftest import (fitted, log_loss, logistic, make_data, mean_loss, model_of, newton_value, node_depths,
                      outputs_by_thread_count, rows_by_leaf, split_gain, split_nodes, subtree_end)


# --- what training achieves ----------------------------------------------------------

@pytest.mark.parametrize(
    "kw",
    [
        dict(objective=0),
        dict(objective=1, loss=0),
        dict(objective=1, loss=1, alpha=0.8),
        dict(objective=1, loss=2, alpha=0.7),
        dict(objective=2),
        dict(objective=0, max_lineage=2),
        dict(objective=1, max_lineage=1, subsample=0.7, colsample=0.7),
        dict(objective=0, n_screen=2, fast_dir=2, colsample=0.75, subsample=0.5),
    ],
)
def test_training_loss_falls(kw):
    X, y = make_data(kw["objective"], nan_frac=0.05)
    args = (y, kw["objective"], kw.get("loss", 0), kw.get("alpha", 0.9))
    before = mean_loss(fitted(X, y, n_estimators=0, **kw).predict_raw(X), *args)
    after = mean_loss(fitted(X, y, n_estimators=20, **kw).predict_raw(X), *args)
    assert after < 0.7 * before


def test_pair_splits_beat_single_feature_splits():
    # A rotated boundary: one pair split separates it, single-feature
    # splits can only approximate it. n_screen=0 keeps one feature per node.
    rng = np.random.default_rng(1)
    X = rng.normal(size=(800, 3))
    y = (X[:, 0] - 0.8 * X[:, 1] > 0).astype(float)
    kw = dict(n_estimators=8, max_depth=1, learning_rate=0.5)
    pair = fitted(X, y, **kw)
    single = fitted(X, y, n_screen=0, **kw)
    assert log_loss(pair.predict_raw(X), y) < 0.5 * log_loss(single.predict_raw(X), y)
    kinds_pair = {nd.kind for nd in split_nodes(model_of(pair))}
    kinds_single = {nd.kind for nd in split_nodes(model_of(single))}
    assert kinds_pair == {2} and kinds_single == {1}


@pytest.mark.parametrize("alpha", [0.2, 0.8])
def test_quantile_loss_coverage(alpha):
    X, y = make_data(1, n=1500, seed=3)
    b = fitted(X, y, objective=1, loss=2, alpha=alpha, n_estimators=40, learning_rate=0.3)
    assert abs(np.mean(y < b.predict_raw(X)) - alpha) < 0.05


@pytest.mark.parametrize("sign", [1, -1])
@pytest.mark.parametrize("extra_kw", [dict(), dict(n_screen=1), dict(subsample=0.6, colsample=0.7)])
def test_monotone_constraint_holds(sign, extra_kw):
    rng = np.random.default_rng(4)
    n = 800
    X = rng.normal(size=(n, 3))
    X[rng.random(size=X.shape) < 0.03] = np.nan
    y = np.nan_to_num(sign * X[:, 0] + np.sin(3 * X[:, 0]) + X[:, 1] * X[:, 2]) + 0.2 * rng.normal(size=n)
    b = fitted(X, y, objective=1, monotone=[sign, 0, 0], n_estimators=25, max_depth=4, **extra_kw)
    grid = np.linspace(-3, 3, 121)
    for other in rng.normal(size=(15, 2)):
        Xs = np.column_stack([grid, np.full_like(grid, other[0]), np.full_like(grid, other[1])])
        diffs = np.diff(b.predict_raw(Xs)) * sign
        assert np.all(diffs >= 0.0)


def test_max_depth_zero_makes_single_leaves():
    X, y = make_data(1, n=50)
    b = fitted(X, y, objective=1, max_depth=0, n_estimators=3, reg_lambda=2.0)
    model = model_of(b)
    assert [len(t) for t in model.trees] == [1, 1, 1]
    assert model.trees[0][0].value == newton_value(model.base_score - y, np.ones(50), 2.0)
    # Multiclass: the single leaf carries one value per class.
    Xm, ym = make_data(2, n=60)
    model = model_of(fitted(Xm, ym, objective=2, max_depth=0, n_estimators=2))
    assert [len(t) for t in model.trees] == [1, 1]
    assert all(len(t[0].leaf_values) == 3 for t in model.trees)


@pytest.mark.parametrize("objective", [0, 1, 2])
def test_min_samples_above_row_count(objective):
    X, y = make_data(objective, n=40)
    b = fitted(X, y, objective=objective, min_samples=41, n_estimators=4)
    assert [len(t) for t in model_of(b).trees] == [1] * 4
    raw = b.predict_raw(X)
    assert np.all(raw == raw[0])


def test_tree_structure():
    X, y = make_data(2, n=600, nan_frac=0.05)
    mc = model_of(fitted(X, y, objective=2, n_estimators=5))
    Xb, yb = make_data(0, n=600, nan_frac=0.05)
    bi = model_of(fitted(Xb, yb, objective=0, n_estimators=5))
    for model, K in ((mc, 3), (bi, 0)):
        for tree in model.trees:
            assert len(tree) > 1 and subtree_end(tree, 0) == len(tree)
            assert max(node_depths(tree)) <= 4  # the default max_depth
            for i, nd in enumerate(tree):
                if nd.is_leaf:
                    assert (nd.left, nd.right, nd.kind, nd.nan_right) == (-1, -1, 0, 0)
                    assert len(nd.leaf_values) == K
                    continue
                # Pre-order numbering; missing values go right.
                assert nd.left == i + 1 and nd.right == subtree_end(tree, nd.left) and nd.nan_right == 1
                assert nd.gain > 1e-6 and nd.dir_index == -1
                if nd.kind == 2:
                    assert nd.feature < nd.feature2 and nd.threshold == 0.0
                else:
                    assert nd.kind == 1 and nd.feature2 == -1 and nd.weight == nd.bias == 0.0
    # Importances: pair gains only in the upper triangle.
    pair = np.array(bi.pair_importance).reshape(4, 4)
    assert np.all(np.tril(pair) == 0.0) and pair.sum() > 0


def root_of(b):
    return model_of(b).trees[0][0]


def test_single_feature_tie_goes_to_lower_feature():
    # Identical columns with lambda = 0: the pair is singular, so the
    # single-feature search runs and both features gain exactly the same.
    rng = np.random.default_rng(2)
    x = rng.normal(size=200)
    X = np.column_stack([x, x])
    y = np.where(x > 0.3, 5.0, -1.0)
    root = root_of(fitted(X, y, objective=1, reg_lambda=0.0, max_depth=1, n_estimators=1))
    assert (root.kind, root.feature) == (1, 0)
    # With n_screen = 0 and all else equal the same single feature is kept.
    root = root_of(fitted(X, y, objective=1, max_depth=1, n_estimators=1, n_screen=0))
    assert (root.kind, root.feature) == (1, 0)


def test_pair_split_preferred_over_better_single_split():
    # A pure step in x0: a single-feature split would be exact, but any pair
    # split with gain above 1e-6 is taken first.
    rng = np.random.default_rng(3)
    X = rng.normal(size=(300, 2))
    y = np.where(X[:, 0] > 0.0, 1.0, 0.0)
    assert root_of(fitted(X, y, objective=1, max_depth=1, n_estimators=1)).kind == 2
    assert root_of(fitted(X, y, objective=1, max_depth=1, n_estimators=1, n_screen=0)).kind == 1


def first_round_gradients(objective, base, y):
    """Gradients and hessians of the first round, when every raw score is `base`."""
    if objective == 0:
        q = logistic(base)
        return q - y, np.full(len(y), (1.0 - q) * q)
    return base - y, np.ones(len(y))


@pytest.mark.parametrize("objective, nan_frac, nan_shift, lam", [
    (1, 0.0, 0.0, 1.0),
    (1, 0.15, 0.0, 0.0),
    (0, 0.15, 0.0, 1.0),
    (0, 0.0, 0.0, 3.0),
    (1, 0.3, 6.0, 1.0),  # missing rows far above the rest: "all present rows left" wins
])
def test_single_feature_split_is_the_best_boundary(objective, nan_frac, nan_shift, lam):
    # One feature with a dozen distinct values, each in a bin of its own: the
    # root must take the best of all boundaries between neighbouring values,
    # found here by trying every one of them on the rows (rows below the
    # boundary left, missing rows right). With missing values the histogram
    # also scores "every present row left, the missing rows right", with the
    # midpoint of the largest value and the missing bin's value 0 as its
    # threshold (which, for a positive largest value, routes more than the
    # missing rows right).
    rng = np.random.default_rng(12)
    n = 240
    x = rng.integers(-6, 6, size=n) * 0.5
    s = np.sin(2.0 * x) + 0.5 * rng.normal(size=n)
    y = (s > 0).astype(float) if objective == 0 else s
    missing = rng.random(n) < nan_frac
    x[missing] = np.nan
    y[missing] += nan_shift
    m = model_of(fitted(x[:, None], y, objective=objective, n_estimators=1, max_depth=1, min_samples=2,
                        reg_lambda=lam, max_bins=256))
    root = m.trees[0][0]
    assert root.kind == 1 and root.nan_right == 1
    g, h = first_round_gradients(objective, m.base_score, y)
    values = np.unique(x[~missing])
    candidates = [((a + c) * 0.5, split_gain(g, h, x < (a + c) * 0.5, lam)) for a, c in zip(values[:-1], values[1:])]
    if nan_frac:
        candidates.append(((values[-1] + 0.0) * 0.5, split_gain(g, h, ~missing, lam)))
    best = max(gain for _, gain in candidates)
    assert root.gain == pytest.approx(best, rel=1e-9)
    assert root.threshold in {t for t, gain in candidates if gain == pytest.approx(best, rel=1e-9)}
    if nan_shift:
        assert root.threshold == values[-1] * 0.5 and root.gain == pytest.approx(candidates[-1][1], rel=1e-9)


def test_tiny_subsample_uses_one_row_per_round():
    X, y = make_data(1, n=100)
    b = fitted(X, y, objective=1, max_depth=0, subsample=0.0001, n_estimators=5, reg_lambda=1.0)
    model = model_of(b)
    base = model.base_score
    one_row_values = {-(base - t) / (1.0 + 1.0) for t in y}
    assert model.trees[0][0].value in one_row_values


# --- early stopping --------------------------------------------------------------------

def prefix_val_losses(X, y, Xv, yv, n_rounds, **kw):
    """Validation log loss after each round, from models grown one round at
    a time (fit then fit_more, which repeats the same trees)."""
    b = fitted(X, y, n_estimators=1, **kw)
    losses = []
    for _ in range(n_rounds):
        losses.append(log_loss(b.predict_raw(Xv), yv))
        b.fit_more(X, y, 1)
    return losses


@pytest.mark.parametrize("patience, tol", [(3, 1e-4), (2, 0.003), (1, 0.0), (4, -0.01)])
def test_early_stopping_keeps_best_round(patience, tol):
    X, y = make_data(0, n=300, seed=5)
    y = np.where(np.random.default_rng(6).random(300) < 0.2, 1 - y, y)  # noisy labels: overfits
    Xv, yv = make_data(0, n=200, seed=7)
    kw = dict(learning_rate=0.5, max_depth=5, min_samples=2)
    N = 30
    losses = []
    es = dict(X_val=Xv, y_val=yv, es_patience=patience, es_tol=tol)
    b = fitted(X, y, dict(es, callback=lambda r, loss: losses.append(loss)), n_estimators=N, **kw)
    # The loss stopping decides on is the log loss of the trees so far on the
    # validation rows.
    prefix = prefix_val_losses(X, y, Xv, yv, len(losses), **kw)
    assert losses == pytest.approx(prefix, rel=1e-12, abs=0)
    # Stopping rule: a round improves when it beats the best loss by more
    # than tol; training ends after `patience` rounds without improvement.
    best, best_round, stall, stop = math.inf, -1, 0, N
    for r, S in enumerate(losses):
        if best - tol > S:
            best, best_round, stall = S, r, 0
        else:
            stall += 1
            if stall >= patience:
                stop = r + 1
                break
    assert len(losses) == stop
    assert b.best_iteration() == best_round and b.n_trees() == best_round + 1
    ref = fitted(X, y, n_estimators=best_round + 1, **kw)
    assert np.array_equal(b.predict_raw(X), ref.predict_raw(X))
    # The dropped trees were built: their gains stay in the importances.
    built = model_of(fitted(X, y, n_estimators=stop, **kw))
    assert model_of(b).gain_importance == built.gain_importance


def test_patience_one_stops_when_loss_rises():
    # Validation targets run against the training targets, so every tree
    # after the first makes the validation loss worse.
    X = np.repeat([[0.0], [1.0]], 20, axis=0)
    y = 10.0 * X[:, 0]
    b = fitted(X, y, dict(X_val=X, y_val=10.0 - y, es_patience=1), objective=1, n_estimators=10, learning_rate=0.3)
    assert b.n_trees() == 1 and b.best_iteration() == 0
    one = fitted(X, y, objective=1, n_estimators=1, learning_rate=0.3)
    assert np.array_equal(b.predict_raw(X), one.predict_raw(X))
    # The dropped second tree still left its gain in the importances.
    assert b.serialize() != one.serialize()
    assert model_of(b).gain_importance[0] > model_of(one).gain_importance[0]


@pytest.mark.parametrize(
    "fit_kw",
    [
        dict(es_patience=5),
        dict(X_val=np.empty((0, 4)), y_val=np.empty(0), es_patience=5),
        dict(X_val=np.zeros((3, 4)), y_val=np.ones(3), es_patience=0),
    ],
)
def test_no_early_stopping_without_validation(fit_kw):
    X, y = make_data(0, n=200)
    b = fitted(X, y, fit_kw, n_estimators=7)
    assert b.n_trees() == 7 and b.best_iteration() == -1
    assert b.serialize() == fitted(X, y, n_estimators=7).serialize()


def test_zero_rounds_with_validation():
    X, y = make_data(0, n=100)
    b = fitted(X, y, dict(X_val=X, y_val=y, es_patience=2), n_estimators=0)
    assert b.n_trees() == 0 and b.best_iteration() == -1


# --- reproducibility --------------------------------------------------------------------

def test_unit_and_empty_weights_train_unweighted():
    X, y = make_data(0, n=200)
    plain = fitted(X, y, n_estimators=5).serialize()
    assert fitted(X, y, dict(sample_weight=np.empty(0)), n_estimators=5).serialize() == plain
    assert fitted(X, y, dict(sample_weight=np.ones(200)), n_estimators=5).serialize() == plain
    w = np.linspace(0.5, 2.0, 200)
    assert fitted(X, y, dict(sample_weight=w), n_estimators=5).serialize() != plain


def test_fit_reseeds_engine():
    X, y = make_data(0, n=300)
    X2, y2 = make_data(1, n=200, seed=9)
    kw = dict(n_estimators=6, subsample=0.7, colsample=0.5, seed=11)
    b = nc.Booster(**kw)
    b.fit(X, y)
    first = b.serialize()
    b.fit(X, y)
    assert b.serialize() == first
    b.fit(X2, (y2 > 0).astype(float))
    b.fit(X, y)
    assert b.serialize() == first
    assert fitted(X, y, **dict(kw, seed=12)).serialize() != first


@pytest.mark.parametrize("kw", [dict(colsample=0.6), dict(objective=2, colsample=0.6), dict(max_lineage=2)])
def test_fit_more_continues_stream(kw):
    X, y = make_data(kw.get("objective", 0), n=300)
    b = fitted(X, y, n_estimators=3, seed=3, **kw)
    b.fit_more(X, y, 5)
    b.fit_more(X, y, 5)
    c = fitted(X, y, n_estimators=3, seed=3, **kw)
    c.fit_more(X, y, 10)
    assert b.n_trees() == 13 and b.serialize() == c.serialize()
    # ... and equals training all rounds in one fit.
    assert fitted(X, y, n_estimators=13, seed=3, **kw).serialize() == c.serialize()


def test_fit_more_subsample_restarts_row_order():
    X, y = make_data(0, n=300)
    b = fitted(X, y, n_estimators=3, subsample=0.5)
    b.fit_more(X, y, 3)
    b.fit_more(X, y, 3)
    c = fitted(X, y, n_estimators=3, subsample=0.5)
    c.fit_more(X, y, 6)
    assert b.n_trees() == c.n_trees() == 9 and b.serialize() != c.serialize()


def test_fit_more_without_effect():
    X, y = make_data(0, n=200)
    b = fitted(X, y, n_estimators=3)
    before = b.serialize()
    b.fit_more(X, y, 0)
    b.fit_more(X, y, -2)
    assert b.serialize() == before
    fresh = nc.Booster()
    empty = fresh.serialize()
    fresh.fit_more(X, y, 5)
    assert fresh.serialize() == empty and fresh.n_trees() == 0


def test_fit_more_trains_on_new_targets():
    # One-leaf trees: the new leaf is the Newton step on the new targets,
    # from raw scores rebuilt from the existing trees.
    X, y = make_data(1, n=60)
    b = fitted(X, y, objective=1, max_depth=0, n_estimators=2, learning_rate=0.5, reg_lambda=1.0)
    y2 = y + 3.0
    raw = b.predict_raw(X)
    b.fit_more(X, y2, 1)
    assert model_of(b).trees[2][0].value == newton_value(raw - y2, np.ones(60), 1.0)


def test_fit_more_on_deserialized_model_uses_default_seed():
    # Only fit seeds the engine: a freshly loaded model continues from the
    # default state (5489), whatever its seed parameter says, while a model
    # that was fitted before loading continues from where that fit left it.
    X, y = make_data(0, n=300)
    src = fitted(X, y, n_estimators=3, colsample=0.5).serialize()
    runs = []
    for seed, fit_first in ((77, False), (5489, False), (5489, True)):
        b = nc.Booster(colsample=0.5, seed=seed)
        if fit_first:
            b.fit(X, y)
        b.deserialize(src)
        b.fit_more(X, y, 4)
        runs.append(b.serialize())
    assert runs[0] == runs[1] != runs[2]


THREAD_SCRIPT = """
    import hashlib, json, sys
    import numpy as np
    import nimbrel_core as nc

    rng = np.random.default_rng(0)
    n, p = 8200, 5
    X = rng.normal(size=(n, p))
    X[rng.random(n) < 0.05, 4] = np.nan
    X[rng.random(n) < 0.02, 1] = np.nan
    s = X[:, 0] - 0.7 * X[:, 2] + np.nan_to_num(X[:, 1]) * 0.5 + 0.3 * rng.normal(size=n)
    ys = {0: (s > 0).astype(float), 1: 2.0 * s + np.sin(3 * X[:, 3]), 2: np.digitize(s, [-0.6, 0.6]).astype(float)}
    w = rng.uniform(0.5, 1.5, size=n)
    Xv = X[:1000] + 0.1
    out = {}
    for name, kw, weighted, val in json.loads(sys.argv[1]):
        y = ys[kw.get("objective", 0)]
        b = nc.Booster(n_estimators=4, max_depth=3, **kw)
        fit_kw = {}
        if weighted:
            fit_kw["sample_weight"] = w
        if val:
            fit_kw.update(X_val=Xv, y_val=y[:1000], es_patience=2)
        b.fit(X, y, **fit_kw)
        b.fit_more(X, y, 1, sample_weight=w if weighted else np.empty(0))
        h = hashlib.sha256(b.serialize())
        h.update(b.predict_raw(X).tobytes())
        out[name] = h.hexdigest()
    print(json.dumps(out))
    """

THREAD_CONFIGS = [
    ("binary", dict(objective=0), True, True),
    ("squared", dict(objective=1, loss=0), False, False),
    ("huber", dict(objective=1, loss=1, alpha=0.8), True, False),
    ("quantile", dict(objective=1, loss=2, alpha=0.3, subsample=0.8, colsample=0.8), False, True),
    ("multiclass", dict(objective=2), True, True),
    ("lineage", dict(objective=1, max_lineage=2), False, False),
    ("screened", dict(objective=0, n_screen=3, fast_dir=2, monotone=[1, 0, -1, 0, 0]), False, False),
]


def _heap_in_use():
    """Bytes the C allocator has handed out and not taken back (glibc)."""
    import ctypes
    import ctypes.util

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                     "keepcost")]

    try:
        libc = ctypes.CDLL(ctypes.util.find_library("c"))
        info = libc.mallinfo2
    except (OSError, AttributeError, TypeError):
        pytest.skip("needs glibc's mallinfo2")
    info.restype = MallInfo2
    return lambda: info().uordblks


def test_fitted_model_holds_no_more_than_its_trees():
    # Trees are grown in room for many more nodes than a shallow tree has;
    # the model must keep each at its own size, or a long fit holds tens of
    # kilobytes per round. A fitted model then takes about the heap of the
    # same model read back from its bytes.
    in_use = _heap_in_use()
    X, y = make_data(0, n=400)
    before = in_use()
    model = nc.Booster(n_estimators=300, max_depth=2)
    model.fit(X, y)
    fitted = in_use() - before
    data = model.serialize()
    before = in_use()
    copy = nc.Booster()
    copy.deserialize(data)
    read = in_use() - before
    assert fitted < 3 * read + 100_000, (fitted, read)


def test_results_independent_of_thread_count():
    runs = outputs_by_thread_count(THREAD_SCRIPT, [1, 2], json.dumps(THREAD_CONFIGS))
    assert runs[1] == runs[2]


# --- bad input -------------------------------------------------------------------------------

X5 = np.random.default_rng(0).normal(size=(6, 5))
Y5 = np.array([0.0, 1.0, 0.0, 1.0, 1.0, 0.0])


@pytest.mark.parametrize(
    "kw, args, fit_kw, names",
    [
        ({}, (np.zeros(6), Y5), {}, ["X"]),
        ({}, (np.zeros((6, 2, 1)), Y5), {}, ["X"]),
        ({}, (np.zeros((0, 5)), Y5), {}, ["X"]),
        ({}, (np.zeros((6, 0)), Y5), {}, ["X"]),
        ({}, (X5, Y5[:5]), {}, ["y"]),
        ({}, (X5, np.array([0.0, 1.0, np.nan, 1.0, 1.0, 0.0])), {}, ["y"]),
        ({}, (X5, np.array([0.0, 1.0, np.inf, 1.0, 1.0, 0.0])), {}, ["y"]),
        ({}, (X5, Y5), dict(sample_weight=np.array([1.0, 1.0, np.nan, 1.0, 1.0, 1.0])), ["sample_weight"]),
        ({}, (X5, Y5), dict(X_val=np.zeros(7), y_val=np.zeros(1), es_patience=1), ["X_val"]),
        ({}, (X5, Y5), dict(X_val=np.zeros((3, 5)), y_val=np.zeros(2), es_patience=1), ["X_val"]),
        ({}, (X5, Y5), dict(X_val=np.zeros((2, 5)), y_val=np.zeros(3), es_patience=1), ["X_val"]),
        (dict(objective=2), (X5, Y5 * 2), dict(X_val=np.zeros((2, 5)), y_val=np.array([0.0, 3.0]), es_patience=1),
         ["y_val"]),
        (dict(objective=2), (X5, Y5 * 2), dict(X_val=np.zeros((2, 5)), y_val=np.array([-1.0, 0.0]), es_patience=1),
         ["y_val"]),
        (dict(objective=2), (X5, Y5 * 2), dict(X_val=np.zeros((1, 5)), y_val=np.array([np.nan]), es_patience=1),
         ["y_val"]),
        (dict(objective=2), (X5, -1.0 - Y5), {}, ["y"]),
        (dict(objective=1, loss=1, alpha=1.5), (X5, Y5), {}, ["alpha"]),
        (dict(objective=1, loss=2, alpha=-0.1), (X5, Y5), {}, ["alpha"]),
        (dict(objective=1, loss=2, alpha=float("nan")), (X5, Y5), {}, ["alpha"]),
        (dict(monotone=[1, 0]), (X5, Y5), {}, ["monotone"]),
        (dict(categorical=[0, 0, 0, 0, 0, 1]), (X5, Y5), {}, ["categorical"]),
        (dict(max_bins=65537), (X5, Y5), {}, ["max_bins"]),
        (dict(objective=2, max_lineage=1), (X5, Y5 * 2), {}, ["max_lineage", "objective"]),
        # Input that used to be taken silently to mean something else.
        ({}, (X5, Y5), dict(sample_weight=np.ones(7)), ["sample_weight"]),
        ({}, (X5, Y5), dict(sample_weight=np.ones(5)), ["sample_weight"]),
        ({}, (X5, np.column_stack([Y5, Y5])), {}, ["y"]),
        ({}, (X5, np.concatenate([Y5, Y5])), {}, ["y"]),
        ({}, (X5, Y5), dict(X_val=np.zeros(10), y_val=np.zeros(2), es_patience=1), ["X_val"]),
        ({}, (X5, Y5), dict(X_val=np.zeros((2, 4)), y_val=np.zeros(2), es_patience=1), ["X_val"]),
        ({}, (X5, Y5), dict(X_val=np.zeros((2, 5)), y_val=np.zeros((2, 1)), es_patience=1), ["y_val"]),
        ({}, (X5, Y5 + 1.0), {}, ["y", "[0, 1]"]),
        ({}, (X5, Y5 - 0.5), {}, ["y", "[0, 1]"]),
        ({}, (X5, Y5), dict(X_val=np.zeros((1, 5)), y_val=np.array([2.0]), es_patience=1), ["y_val"]),
        (dict(objective=1), (X5, Y5), dict(X_val=np.zeros((1, 5)), y_val=np.array([np.nan]), es_patience=1),
         ["y_val"]),
        (dict(objective=2), (X5, Y5 * 1.5), {}, ["y", "whole"]),
        (dict(objective=2), (X5, Y5 * 2), dict(X_val=np.zeros((1, 5)), y_val=np.array([0.5]), es_patience=1),
         ["y_val"]),
        (dict(reg_lambda=-1.0), (X5, Y5), {}, ["reg_lambda"]),
        (dict(reg_lambda=float("nan")), (X5, Y5), {}, ["reg_lambda"]),
        (dict(max_lineage=1, monotone=[0, 1, 0, 0, 0]), (X5, Y5), {}, ["max_lineage", "monotone"]),
        # A margin that would make no round (or every round) an improvement.
        ({}, (X5, Y5), dict(X_val=X5, y_val=Y5, es_patience=1, es_tol=float("nan")), ["es_tol"]),
        ({}, (X5, Y5), dict(X_val=X5, y_val=Y5, es_patience=1, es_tol=float("inf")), ["es_tol"]),
    ],
)
def test_fit_rejects_bad_input(kw, args, fit_kw, names, small_model):
    b = nc.Booster(**kw)
    b.deserialize(small_model(kw.get("objective", 0)).serialize())
    before = b.serialize()
    with pytest.raises(ValueError) as err:
        b.fit(*args, **fit_kw)
    for name in names:
        assert name in str(err.value)
    assert b.serialize() == before and b.best_iteration() == -1


@pytest.mark.parametrize("rate", [float("nan"), float("inf"), -float("inf")])
def test_fit_rejects_non_finite_learning_rate(rate):
    # (The learning rate is part of the model bytes, so this model is never loaded.)
    b = nc.Booster(learning_rate=rate)
    with pytest.raises(ValueError, match="learning_rate"):
        b.fit(X5, Y5)
    assert b.n_trees() == 0


@pytest.mark.parametrize(
    "args, names",
    [
        ((np.zeros(4), np.zeros(4), 3), ["X"]),
        ((np.zeros((0, 4)), np.zeros(0), 3), ["X"]),
        ((np.zeros((5, 3)), np.zeros(5), 3), ["X"]),
        ((np.zeros((5, 6)), np.zeros(5), 3), ["X"]),
        ((np.zeros((5, 4)), np.zeros(4), 3), ["y"]),
        ((np.zeros((2, 4)), np.array([0.0, np.nan]), 3), ["y"]),
        ((np.zeros((2, 4)), np.zeros(2), 3, np.array([1.0, np.inf])), ["sample_weight"]),
        ((np.zeros((2, 4)), np.zeros(2), 3, np.ones(3)), ["sample_weight"]),
        ((np.zeros((2, 4)), np.zeros((2, 2)), 3), ["y"]),
        ((np.zeros((2, 4)), np.array([0.0, 3.0]), 3), ["y"]),
    ],
)
def test_fit_more_rejects_bad_input(args, names, small_model):
    b = small_model()
    before = b.serialize()
    with pytest.raises(ValueError) as err:
        b.fit_more(*args)
    for name in names:
        assert name in str(err.value)
    assert b.serialize() == before


@pytest.mark.parametrize("alpha", [1.5, -3.0])
def test_alpha_unchecked_for_squared_error(alpha):
    X, y = make_data(1, n=60)
    b = fitted(X, y, objective=1, loss=0, alpha=alpha, n_estimators=2)
    assert b.n_trees() == 2
    assert fitted(X, (y > 0).astype(float), objective=0, alpha=alpha, n_estimators=1).n_trees() == 1


def test_fractional_binary_targets_accepted():
    X, y = make_data(0, n=60)
    soft = np.clip(y * 0.8 + 0.1, 0.0, 1.0)
    assert fitted(X, soft, n_estimators=2).n_trees() == 2


def test_edge_sizes_accepted():
    # One row; one column; max_bins at its largest accepted value; an empty
    # monotone list and an all-zero one of the right length.
    b = fitted(np.array([[1.0]]), np.array([1.0]), objective=1, n_estimators=2)
    assert b.n_trees() == 2
    X, y = make_data(0, n=60)
    assert fitted(X, y, max_bins=65536, n_estimators=1).n_trees() == 1
    assert fitted(X, y, monotone=[0, 0, 0, 0], n_estimators=1).serialize() == fitted(X, y, n_estimators=1).serialize()


def test_multiclass_with_one_class():
    X = np.arange(40, dtype=float).reshape(20, 2)
    b = nc.Booster(objective=2, n_estimators=2)
    b.fit(X, np.zeros(20))
    assert b.predict_raw(X).shape == (20, 1)
    assert np.all(b.predict_proba(X) == 1.0)


# --- leaves hold the values of the rows that prediction sends to them ------------------

def grid_problem(seed, n=80, p=3):
    rng = np.random.default_rng(seed)
    X = rng.integers(-4, 5, size=(n, p)) * 0.5
    X[rng.random(size=X.shape) < 0.05] = np.nan
    y = np.round(np.nansum(X * rng.normal(size=p), axis=1) + rng.normal(size=n), 1)
    return X, y


@pytest.mark.parametrize("max_lineage", [0, 2], ids=["histogram", "lineage"])
def test_leaf_values_come_from_the_rows_routed_to_them(max_lineage):
    # Squared error, one tree: every leaf must hold -G / (H + lambda) over
    # exactly the training rows that the routing rule sends to it, summed in
    # row order. Grid values put many rows exactly on oblique thresholds.
    lam = 1.0
    for seed in range(60):
        X, y = grid_problem(seed)
        b = fitted(X, y, objective=1, n_estimators=1, max_depth=3, min_samples=2, reg_lambda=lam,
                   max_lineage=max_lineage)
        m = model_of(b)
        g = m.base_score - y
        routed = rows_by_leaf(m, X)
        for i, nd in enumerate(m.trees[0]):
            if nd.is_leaf:
                rows = routed.get(i, [])
                assert nd.value == newton_value(g[rows], np.ones(len(rows)), lam), f"seed {seed}"
