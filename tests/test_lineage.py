"""Lineage trees (max_lineage >= 1): shape, numbering, inherited directions,
missing values, importance credits, persistence and what they learn."""

import math

import numpy as np
import pytest

import nimbrel_core
from conftest import (boundary_gains, fitted, log_loss, make_data, model_of, newton_value, node_depths, parents,
                      ridge_direction, split_nodes, subtree_end)
from reference_model import RefBooster

NAN = math.nan


def in_span(d, vectors):
    A = np.array(vectors, dtype=float).T
    coef = np.linalg.lstsq(A, d, rcond=None)[0]
    return float(np.linalg.norm(A @ coef - d)) < 1e-9


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(1500, 5))
    y = np.sin(X[:, 0] + X[:, 1]) + np.cos(X[:, 2] - X[:, 3]) + X[:, 4] * X[:, 0]
    return X, y


@pytest.fixture(scope="module")
def lineage_model(data):
    X, y = data
    yb = (y > np.median(y)).astype(float)
    return fitted(X, yb, n_estimators=6, max_depth=4, max_lineage=2, min_samples=5)


# ---------------------------------------------------------------------------
# Trees that cannot split


@pytest.mark.parametrize("params", [
    dict(max_depth=0),
    dict(min_samples=1001),
    dict(max_depth=-3),
], ids=["max_depth 0", "min_samples above n", "negative max_depth"])
def test_stop_rules_give_single_leaves(params):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(1000, 3))
    y = 3.0 * X[:, 0] + X[:, 1]
    b = fitted(X, y, n_estimators=3, objective=1, max_lineage=2, **params)
    m = model_of(b)
    assert [len(t) for t in m.trees] == [1, 1, 1]
    assert m.directions == []
    # first round: gradients base - y, hessians 1, every row at the root
    assert m.trees[0][0].value == newton_value(m.base_score - y, np.ones(len(y)), 1.0)
    assert not b.feature_importances().any()
    assert not b.explain(X).any()


@pytest.mark.parametrize("colsample", [1.0, 0.5])
def test_one_feature_gives_single_leaves(colsample):
    rng = np.random.default_rng(1)
    X = rng.normal(size=(500, 1))
    y = (X[:, 0] > 0.3).astype(float)
    m = model_of(fitted(X, y, n_estimators=4, max_lineage=3, colsample=colsample))
    assert [len(t) for t in m.trees] == [1, 1, 1, 1]
    assert m.directions == []
    assert m.gain_importance == [0.0]


def test_split_node_keeps_its_newton_value(data):
    X, y = data
    stump = model_of(fitted(X, y, n_estimators=1, objective=1, max_lineage=1, max_depth=0))
    deep = model_of(fitted(X, y, n_estimators=1, objective=1, max_lineage=1, max_depth=3))
    assert not deep.trees[0][0].is_leaf
    assert deep.trees[0][0].value == stump.trees[0][0].value


# ---------------------------------------------------------------------------
# Node records, numbering, directions and importance credits


def test_node_records_and_preorder_numbering(lineage_model):
    m = model_of(lineage_model)
    p = 5
    next_dir = 0
    for tree in m.trees:
        assert not tree[0].is_leaf and max(node_depths(tree)) <= 4
        for i, nd in enumerate(tree):
            assert (nd.kind, nd.feature, nd.feature2, nd.threshold, nd.weight, nd.weight2) == \
                (0, -1, -1, 0.0, 0.0, 0.0)
            assert nd.leaf_values == []
            if nd.is_leaf:
                assert (nd.left, nd.right, nd.dir_index, nd.nan_right, nd.bias, nd.gain) == \
                    (-1, -1, -1, 0, 0.0, 0.0)
                continue
            assert nd.nan_right == 1 and nd.gain > 1e-6
            # directions are appended in the order the nodes are created
            assert nd.dir_index == next_dir
            next_dir += 1
            assert nd.left == i + 1
            assert nd.right == subtree_end(tree, nd.left)
        assert subtree_end(tree, 0) == len(tree)
    assert len(m.directions) == next_dir
    for d in m.directions:
        assert len(d) == p
        assert math.fsum(v * v for v in d) == pytest.approx(1.0, abs=1e-12)


def test_importance_credits(lineage_model):
    m = model_of(lineage_model)
    p = 5
    acc = [0.0] * p
    for nd in split_nodes(m):
        for j, w in enumerate(m.directions[nd.dir_index]):
            if w != 0.0:
                acc[j] += abs(w) * nd.gain
    assert m.gain_importance == acc
    assert m.coef_importance == acc
    assert m.pair_importance == [0.0] * (p * p)
    b = lineage_model
    assert b.feature_importances().tolist() == b.coefficient_importances().tolist()
    assert b.feature_importances().sum() == pytest.approx(1.0)
    assert not b.interaction_importances().any()


def test_explain_gives_nothing_for_direction_splits(lineage_model, data):
    X, _ = data
    wide = np.hstack([X[:50], np.ones((50, 2))])
    out = lineage_model.explain(wide)
    assert out.shape == (50, 7)
    assert not out.any()


def test_root_uses_every_feature_without_sampling():
    # Only the last two of ten features matter; a root that sampled two of
    # ten features would usually miss them.
    rng = np.random.default_rng(5)
    X = rng.normal(size=(800, 10))
    y = (X[:, 8] - X[:, 9] > 0).astype(float)
    for seed in (1, 2, 3):
        m = model_of(fitted(X, y, n_estimators=3, max_depth=2, max_lineage=1, colsample=0.2, seed=seed))
        for tree in m.trees:
            support = [j for j, w in enumerate(m.directions[tree[0].dir_index]) if w != 0.0]
            assert support == [8, 9]


def test_seed_matters_only_through_sampling(data):
    X, y = data
    same = [fitted(X, y, n_estimators=3, objective=1, max_lineage=2, seed=s).serialize() for s in (1, 2)]
    assert same[0] == same[1]
    sampled = [fitted(X, y, n_estimators=3, objective=1, max_lineage=2, colsample=0.5, seed=s).serialize()
               for s in (1, 2, 1)]
    assert sampled[0] != sampled[1]
    assert sampled[0] == sampled[2]


def test_equal_gains_keep_the_earlier_pair():
    # Columns 0 and 1 are equal, so pairs (0, 2) and (1, 2) score the same
    # gain; (0, 2) comes first and must win.
    rng = np.random.default_rng(2)
    X = rng.normal(size=(600, 3))
    X[:, 1] = X[:, 0]
    y = (X[:, 0] + 2.0 * X[:, 2] > 0).astype(float)
    m = model_of(fitted(X, y, n_estimators=3, max_depth=1, max_lineage=1))
    for tree in m.trees:
        d = m.directions[tree[0].dir_index]
        assert d[0] != 0.0 and d[1] == 0.0 and d[2] != 0.0


@pytest.mark.parametrize("max_bins, lam", [(64, 1.0), (7, 0.0), (300, 2.0), (1, 1.0)])
def test_root_split_is_the_ridge_direction_at_its_best_boundary(max_bins, lam):
    # Two features: the root's only pair. Its direction must be the unit
    # ridge fit of the Newton step on both features (solved here by least
    # squares), its threshold the best boundary of max(2, max_bins) equal
    # bins over the range of the projection, scored directly on the rows.
    rng = np.random.default_rng(6)
    n = 400
    X = rng.normal(size=(n, 2))
    y = np.tanh(X[:, 0] - 1.5 * X[:, 1]) + 0.3 * rng.normal(size=n)
    m = model_of(fitted(X, y, objective=1, n_estimators=1, max_depth=1, max_lineage=1, reg_lambda=lam,
                        max_bins=max_bins))
    root = m.trees[0][0]
    d = np.array(m.directions[root.dir_index])
    g, h = m.base_score - y, np.ones(n)
    assert d == pytest.approx(ridge_direction(X[:, 0], X[:, 1], g, h, lam), abs=1e-12)
    z = X @ d
    candidates = boundary_gains(z, g, h, lam, z.min(), z.max(), max(2, max_bins))
    best = max(candidates, key=candidates.get)
    assert -root.bias == pytest.approx(best, abs=1e-12)
    assert root.gain == pytest.approx(candidates[best], rel=1e-9)


@pytest.mark.parametrize("scale,splits", [(1e-3, True), (1e-5, False)])
def test_tiny_gains_are_not_split(scale, splits):
    # best gain about 1e-3 at scale 1e-3 and 1e-7 at scale 1e-5, around the
    # acceptance bound of 1e-6
    rng = np.random.default_rng(4)
    X = rng.normal(size=(1000, 2))
    y = scale * np.sign(X[:, 0] + X[:, 1])
    m = model_of(fitted(X, y, n_estimators=1, max_depth=2, max_lineage=1, objective=1))
    root = m.trees[0][0]
    assert (not root.is_leaf) == splits
    if splits:
        assert 1e-6 < root.gain < 1e-2


# ---------------------------------------------------------------------------
# Inherited directions


def pair_spans(d, lineage, p):
    """Whether d lies in the plane of some pair of candidates: one raw
    feature (n_screen=0 keeps exactly one below the root) or a lineage
    direction, paired with a lineage direction."""
    E = np.eye(p)
    cands = [E[f] for f in range(p)]
    for i, a in enumerate(lineage):
        for b in cands + lineage[:i]:
            if in_span(d, [a, b]):
                return True
    return False


def lineage_fits(m, max_lineage, p):
    """Per node at depth >= 1: does its direction fit the candidates of a
    lineage made of its last `max_lineage` ancestors' directions?"""
    result = []
    for tree in m.trees:
        par = parents(tree)
        for i, nd in enumerate(tree):
            if nd.is_leaf or par[i] is None:
                continue
            anc, j = [], par[i]
            while j is not None:
                anc.insert(0, np.array(m.directions[tree[j].dir_index]))
                j = par[j]
            d = np.array(m.directions[nd.dir_index])
            result.append((len(anc), pair_spans(d, anc[-max_lineage:], p)))
    return result


@pytest.mark.parametrize("max_lineage", [1, 2])
def test_children_pair_within_their_lineage(data, max_lineage):
    X, y = data
    m = model_of(fitted(X, y, n_estimators=5, max_depth=4, max_lineage=max_lineage, objective=1, n_screen=0,
                     min_samples=5))
    fits = lineage_fits(m, max_lineage, 5)
    assert len(fits) > 20 and all(ok for _, ok in fits)
    if max_lineage == 2:
        # some grandchild used its grandparent's direction
        assert not all(ok for depth, ok in lineage_fits(m, 1, 5) if depth >= 2)
    # the root pairs two raw features
    for tree in m.trees:
        assert sum(w != 0.0 for w in m.directions[tree[0].dir_index]) <= 2


def test_max_lineage_changes_the_model(data):
    X, y = data
    models = [fitted(X, y, n_estimators=4, max_depth=4, max_lineage=k, objective=1, n_screen=0) for k in (1, 2)]
    assert models[0].serialize() != models[1].serialize()
    for b in models:
        assert b.n_trees() == 4
        assert np.isfinite(b.predict_raw(X)).all()


# ---------------------------------------------------------------------------
# Byte-for-byte against the pure-Python training model


@pytest.mark.parametrize("params", [
    dict(max_lineage=1, max_depth=3),
    dict(max_lineage=2, max_depth=4, reg_lambda=0.5, max_bins=16, min_samples=20),
    dict(max_lineage=3, max_depth=4, reg_lambda=0.0, min_samples=2, colsample=0.7, n_screen=4),
    dict(max_lineage=2, max_depth=3, objective=0),
], ids=["lineage 1", "lineage 2", "lineage 3 sampled", "binary"])
def test_matches_reference_model(params):
    # Seven features, some with NaN and some without, so pairs mix the
    # shared-moment and the per-pair sums and later variables come in
    # groups of four and fewer. Weights make the hessians differ from 1, so
    # the association of every product shows in the bits.
    rng = np.random.default_rng(8)
    n = 160
    X = rng.normal(size=(n, 7))
    X[:, 2] = np.round(X[:, 2], 1)
    y = np.where(X[:, 0] - X[:, 1] > 0, 1.0, -1.0) + X[:, 2] ** 2 + 0.5 * X[:, 5] - X[:, 4] * X[:, 6]
    for j in (1, 4):
        X[rng.random(n) < 0.08, j] = NAN
    params = dict(dict(objective=1), **params)
    if params["objective"] == 0:
        y = (y > np.median(y)).astype(float)
    kw = {"sample_weight": rng.uniform(0.5, 2.0, size=n)}
    b = nimbrel_core.Booster(n_estimators=3, **params)
    b.fit(X, y, **kw)
    ref = RefBooster(n_estimators=3, **params)
    ref.fit(X, y, **kw)
    assert sum(len(t) for t in model_of(b).trees) > 9
    assert b.serialize() == ref.serialize()


# ---------------------------------------------------------------------------
# Missing values


def test_missing_value_in_weighted_feature_goes_right():
    rng = np.random.default_rng(0)
    n = 300
    x0 = np.where(rng.random(n) < 0.5, -1.0, 1.0)
    x1 = rng.normal(scale=0.01, size=n)
    y = np.where(x0 > 0, 5.0, 0.0)
    missing = np.arange(n) % 10 == 0
    x0[missing] = NAN
    y[missing] = -10.0  # closer to the left group: scored there, still sent right
    X = np.column_stack([x0, x1])
    b = fitted(X, y, n_estimators=1, max_depth=1, max_lineage=1, objective=1, learning_rate=1.0)
    m = model_of(b)
    root, d = m.trees[0][0], np.array(m.directions[0])
    assert len(m.trees[0]) == 3 and d[0] != 0.0
    s = X @ d + root.bias  # NaN where x0 is missing
    right = np.isnan(s) | (s >= 0)
    assert (right & ~missing).any() and (~right).any()
    g = m.base_score - y
    for child, side in ((root.right, right), (root.left, ~right)):
        assert m.trees[0][child].value == newton_value(g[side], np.ones(side.sum()), 1.0)
    rows = np.array([[NAN, 0.0], [NAN, -50.0], [-1.0, 0.0]])
    expected = [m.base_score + m.trees[0][root.right].value] * 2 + [m.base_score + m.trees[0][root.left].value]
    assert b.predict_raw(rows).tolist() == expected


# ---------------------------------------------------------------------------
# Persistence and learning


def test_round_trip(lineage_model, data):
    X, _ = data
    X = X[:200].copy()
    X[::7, 2] = NAN
    data_bytes = lineage_model.serialize()
    other = nimbrel_core.Booster(max_lineage=0, max_depth=4)
    other.deserialize(data_bytes)
    assert other.serialize() == data_bytes
    for method in ("predict_raw", "predict_proba", "explain", "feature_importances",
                   "coefficient_importances", "interaction_importances"):
        a = getattr(lineage_model, method)(*([X] if method in ("predict_raw", "predict_proba", "explain") else []))
        b = getattr(other, method)(*([X] if method in ("predict_raw", "predict_proba", "explain") else []))
        assert a.tobytes() == b.tobytes(), method


def test_predictions_follow_every_change_of_the_direction_list(data):
    # A model predicts as its own bytes do once read back, after each way
    # its trees and direction list change: a fit over an earlier one,
    # fit_more, and a fit cut short by early stopping.
    X, y = data
    Xt = X[:300].copy()
    Xt[::5, 1] = NAN

    def same_as_its_bytes(b):
        other = nimbrel_core.Booster(max_lineage=2)
        other.deserialize(b.serialize())
        assert b.predict_raw(Xt).tobytes() == other.predict_raw(Xt).tobytes()

    b = fitted(X, y, n_estimators=4, objective=1, max_depth=3, max_lineage=2)
    first = b.predict_raw(Xt)
    b.fit(X[:, ::-1].copy(), -y)
    same_as_its_bytes(b)
    assert b.predict_raw(Xt).tobytes() != first.tobytes()
    b.fit_more(X, y, 3)
    same_as_its_bytes(b)
    b.fit(X[:1000], y[:1000], X_val=X[1000:], y_val=np.zeros(500), es_patience=1)
    assert b.n_trees() < 4
    same_as_its_bytes(b)
    # Bytes read over a model with as many trees, nodes and directions, but
    # other ones.
    one, two = (fitted(X, t, n_estimators=1, objective=1, max_depth=1, max_lineage=1) for t in (y, -X[:, 3]))
    assert len(model_of(one).directions) == len(model_of(two).directions)
    assert model_of(one).directions != model_of(two).directions
    one.deserialize(two.serialize())
    assert one.predict_raw(Xt).tobytes() == two.predict_raw(Xt).tobytes()


def test_lineage_learns_a_rotated_boundary():
    rng = np.random.default_rng(0)
    X, Xt = rng.uniform(-1, 1, size=(3000, 3)), rng.uniform(-1, 1, size=(3000, 3))
    y, yt = (X[:, 0] + X[:, 1] > 0).astype(float), (Xt[:, 0] + Xt[:, 1] > 0).astype(float)

    lineage = log_loss(fitted(X, y, n_estimators=10, max_depth=2, max_lineage=1).predict_raw(Xt), yt)
    axis = log_loss(fitted(X, y, n_estimators=10, max_depth=2, n_screen=0).predict_raw(Xt), yt)
    assert lineage < 0.7 * axis


def test_multiclass_is_rejected(small_model):
    rng = np.random.default_rng(0)
    X = rng.normal(size=(90, 2))
    y = np.arange(90) % 3.0
    b = nimbrel_core.Booster(objective=2, max_lineage=1)
    fresh = b.serialize()
    with pytest.raises(ValueError, match=r"max_lineage.*objective=2"):
        b.fit(X, y)
    assert b.serialize() == fresh
    # fit_more checks the receiver's parameters too
    trained = small_model(2)
    b = nimbrel_core.Booster(objective=2, max_lineage=2)
    b.deserialize(trained.serialize())
    with pytest.raises(ValueError, match=r"max_lineage.*objective=2"):
        b.fit_more(*make_data(2, n=60), 2)
    assert b.serialize() == trained.serialize()
