"""explain on hand-made and trained models, and the three importances."""

import math

import numpy as np
import pytest

import nimbrel_core
from model_bytes import (Model, class_leaf, dir_split, goes_right, leaf, load, pair_split, read_model,
                         split, stump)

NAN = math.nan


def reference_explain(m: Model, X):
    """Per-row attributions, operation for operation as explain defines them."""
    out = [[0.0] * len(row) for row in X]
    for r, row in enumerate(X):
        x = [float(v) for v in row]
        for tree in m.trees:
            if tree[0].is_leaf:
                continue
            recs, total, nd = [], 0.0, tree[0]
            while not nd.is_leaf:
                if nd.dir_index < 0 and nd.kind == 1 and not math.isnan(x[nd.feature]):
                    recs.append((nd.feature, nd.gain))
                    total += nd.gain
                elif nd.dir_index < 0 and nd.kind != 1 and not (math.isnan(x[nd.feature])
                                                                or math.isnan(x[nd.feature2])):
                    for f, w in ((nd.feature, nd.weight), (nd.feature2, nd.weight2)):
                        recs.append((f, abs(w) * nd.gain))
                        total += abs(w) * nd.gain
                nd = tree[nd.right if goes_right(nd, x, m.directions) else nd.left]
            if total > 0.0 and recs:
                for f, w in recs:
                    out[r][f] += (w * (nd.value * m.learning_rate)) / total
    return np.array(out)


def explain(model, X, **booster_args):
    return load(model, **booster_args).explain(np.asarray(X, dtype=float))


# ---------------------------------------------------------------------------
# Hand-made trees


@pytest.mark.parametrize("a,b", [(0.6, -0.8), (-3.0, 1.0), (0.0, 2.0)])
def test_pair_split_shares_in_ratio_of_coefficients(a, b):
    m = Model(trees=[stump(pair_split(0, 1, a, b, 0.0, gain=2.5), -4.0, 6.0)], learning_rate=0.5,
              n_features=3)
    X = np.array([[1.0, -1.0, 9.0], [-1.0, 1.0, 9.0]])
    out = explain(m, X)
    for row, value in zip(out, load(m).predict_raw(X)):
        assert row.sum() == pytest.approx(value)
        assert row[0] * abs(b) == pytest.approx(row[1] * abs(a))
        assert row[2] == 0.0
    assert out.tolist() == reference_explain(m, X).tolist()


def test_single_feature_split_takes_the_whole_value():
    m = Model(trees=[stump(split(1, 0.5, gain=0.25), -1.5, 3.0)], learning_rate=0.3)
    out = explain(m, [[7.0, 0.0], [7.0, 1.0]])
    assert out.tolist() == [[0.0, -1.5 * 0.3], [0.0, 3.0 * 0.3]]


def test_rows_decided_by_missing_values_get_nothing():
    tree = [split(0, 0.0, left=1, right=2, nan_right=1, gain=1.0),
            leaf(-1.0),
            pair_split(1, 2, 1.0, 1.0, 0.0, left=3, right=4, nan_right=0, gain=3.0),
            leaf(2.0), leaf(5.0)]
    m = Model(trees=[tree])
    out = explain(m, [[NAN, NAN, 1.0], [NAN, 1.0, 1.0], [1.0, 1.0, NAN]])
    assert out[0].tolist() == [0.0, 0.0, 0.0]  # every tested value missing
    assert out[1].tolist() == [0.0, 2.5, 2.5]  # the NaN split's share goes to the pair
    assert out[2].tolist() == [2.0, 0.0, 0.0]  # the pair's share goes to the single split


@pytest.mark.parametrize("tree,directions", [
    ([leaf(5.0)], []),
    (stump(dir_split(0, -0.5, gain=9.0), 1.0, 2.0), [[1.0, 0.0]]),
], ids=["root leaf", "direction split"])
def test_trees_without_credited_splits_add_nothing(tree, directions):
    m = Model(trees=[tree, stump(split(0, 0.0, gain=1.0), -2.0, 2.0)], directions=directions,
              n_features=2)
    out = explain(m, [[1.0, 1.0], [-1.0, 1.0]])
    assert out.tolist() == [[2.0, 0.0], [-2.0, 0.0]]


def test_extra_columns_stay_zero():
    m = Model(trees=[stump(pair_split(0, 1, 1.0, -1.0, 0.0, gain=1.0), 1.0, 2.0)])
    out = explain(m, np.full((3, 6), 0.25))
    assert out.shape == (3, 6)
    assert not out[:, 2:].any() and out[:, :2].all()


def test_path_total_must_be_positive():
    # gains +1 and -1 cancel: nothing is credited; gains 3 and -1 credit 3/2 and -1/2
    for g1, g2, expected in [(1.0, -1.0, [0.0, 0.0]), (3.0, -1.0, [1.5 * 4.0, -0.5 * 4.0])]:
        tree = [split(0, 0.0, left=1, right=2, gain=g1), leaf(0.0),
                split(1, 0.0, left=3, right=4, gain=g2), leaf(0.0), leaf(4.0)]
        assert explain(Model(trees=[tree]), [[1.0, 1.0]]).tolist() == [expected]


def test_multiclass_models_explain_to_zeros():
    tree = stump(split(0, 0.0, gain=2.0), class_leaf([1.0, -1.0, 0.5]), class_leaf([0.0, 2.0, 1.0]))
    m = Model(trees=[tree], objective=2, n_classes=3, class_init=[0.0, 0.0, 0.0])
    assert explain(m, [[1.0, 0.0], [-1.0, 0.0]]).tolist() == [[0.0, 0.0], [0.0, 0.0]]
    rng = np.random.default_rng(0)
    X = rng.normal(size=(150, 3))
    b = nimbrel_core.Booster(objective=2, n_estimators=3)
    b.fit(X, (X[:, 0] > 0) + (X[:, 1] > 0.5).astype(float))
    assert b.explain(X).shape == (150, 3) and not b.explain(X).any()


def test_matches_reference_on_a_mixed_model():
    rng = np.random.default_rng(7)
    tree1 = [split(0, 0.0, left=1, right=4, nan_right=1, gain=2.0),
             pair_split(1, 2, 0.7, -0.3, 0.1, left=2, right=3, gain=1.5),
             leaf(-1.25), leaf(0.75),
             dir_split(0, 0.2, left=5, right=6, gain=4.0),
             pair_split(3, 0, -2.0, 0.5, 0.0, left=7, right=8, nan_right=1, gain=0.5),
             leaf(1.5), leaf(-0.5), leaf(3.0)]
    tree2 = stump(split(3, 0.1, nan_right=0, gain=0.125), 0.3, -0.7)
    m = Model(trees=[tree1, [leaf(9.0)], tree2], learning_rate=0.37, directions=[[0.6, 0.0, -0.8, 0.0]],
              n_features=4)
    X = rng.normal(size=(300, 5))
    X[rng.random(size=X.shape) < 0.15] = NAN
    assert explain(m, X).tobytes() == reference_explain(m, X).tobytes()


# ---------------------------------------------------------------------------
# Every split of a path is credited, whatever object loaded the model


def chain(kinds):
    """A path of splits, each on its own features, always taken to the right;
    ends in a leaf of value 1. kinds: 's' single, 'p' pair."""
    tree, f = [], 0
    for kind in kinds:
        i = len(tree)
        if kind == "s":
            tree.append(split(f, -1.0, left=i + 1, right=i + 2, gain=1.0))
            f += 1
        else:
            tree.append(pair_split(f, f + 1, 1.0, 1.0, 10.0, left=i + 1, right=i + 2, gain=1.0))
            f += 2
        tree.append(leaf(0.0))
    tree.append(leaf(1.0))
    return Model(trees=[tree]), f


@pytest.mark.parametrize("kinds", ["ssssssssssss", "sppppp", "ss"])
@pytest.mark.parametrize("max_depth", [-2**31, -3, -2, 0, 1, 4, 2**31 - 1])
def test_receiver_max_depth_does_not_matter(kinds, max_depth):
    # A deep path loaded into an object with a small (or negative) max_depth
    # still credits every feature on it equally.
    m, p = chain(kinds)
    out = explain(m, np.zeros((1, p)), max_depth=max_depth)[0]
    assert out.tolist() == pytest.approx([1.0 / p] * p, abs=1e-15)
    assert out.tolist() == reference_explain(m, np.zeros((1, p)))[0].tolist()


def test_loaded_model_explains_like_the_trained_object():
    rng = np.random.default_rng(3)
    X = rng.normal(size=(600, 6))
    y = X[:, 0] * X[:, 1] + np.sin(3 * X[:, 2]) + 0.1 * rng.normal(size=600)
    trained_model = nimbrel_core.Booster(objective=1, max_depth=14, min_samples=2, n_estimators=5)
    trained_model.fit(X, y)
    loaded = nimbrel_core.Booster()
    loaded.deserialize(trained_model.serialize())
    assert loaded.explain(X).tobytes() == trained_model.explain(X).tobytes()


@pytest.mark.parametrize("X", [np.zeros(3), np.zeros((2, 2)), np.zeros((2, 0)), np.zeros((1, 2, 3))],
                         ids=["1-D", "too few columns", "no columns", "3-D"])
def test_bad_input_names_the_column_count(X):
    m = Model(trees=[stump(pair_split(0, 2, 1.0, 1.0, 0.0, gain=1.0), 1.0, 2.0)])
    with pytest.raises(ValueError, match=r"X: expected .*at least 3 columns"):
        load(m).explain(X)


# ---------------------------------------------------------------------------
# Trained models


@pytest.fixture(scope="module")
def problem():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(2001, 6))
    y = X[:, 0] * X[:, 1] + np.sin(2 * X[:, 2]) + 0.5 * X[:, 3] + 0.1 * rng.normal(size=2001)
    return X, y


@pytest.fixture(scope="module")
def trained(problem):
    X, y = problem
    b = nimbrel_core.Booster(objective=1, n_estimators=15)
    b.fit(X, y)
    return b


def test_explanations_sum_to_raw_score_above_base(trained, problem):
    X, _ = problem
    base = read_model(trained.serialize()).base_score
    np.testing.assert_allclose(trained.explain(X).sum(axis=1), trained.predict_raw(X) - base,
                               rtol=0, atol=1e-9)


def test_rows_are_independent_of_the_parallel_split(trained, problem):
    X, _ = problem
    full = trained.explain(X)  # 2001 rows: run in parallel
    assert full[:2000].tobytes() == trained.explain(X[:2000]).tobytes()
    assert full[1000:1001].tobytes() == trained.explain(X[1000:1001]).tobytes()


def test_trained_model_matches_reference(trained, problem):
    X, _ = problem
    m = read_model(trained.serialize())
    assert trained.explain(X[:200]).tobytes() == reference_explain(m, X[:200]).tobytes()


def normalised(values):
    s = 0.0
    for v in values:  # first to last, as the library sums
        s += v
    return [v / s for v in values] if s > 0.0 else [0.0] * len(values)


def test_importances_after_training(trained):
    m = read_model(trained.serialize())
    for got, acc in ((trained.feature_importances(), m.gain_importance),
                     (trained.coefficient_importances(), m.coef_importance)):
        assert got.shape == (6,)
        assert got.tolist() == normalised(acc)
        assert (got >= 0).all() and got.sum() == pytest.approx(1.0)
    inter = trained.interaction_importances()
    assert inter.shape == (6, 6)
    assert inter.ravel().tolist() == normalised(m.pair_importance)
    assert (inter >= 0).all() and inter.sum() == pytest.approx(1.0)


def test_importances_of_untrained_model():
    b = nimbrel_core.Booster()
    assert b.feature_importances().shape == (0,)
    assert b.coefficient_importances().shape == (0,)
    assert b.interaction_importances().shape == (0, 0)
    assert b.explain(np.zeros((2, 3))).tolist() == [[0.0] * 3] * 2


def test_no_pair_split_means_no_interactions(problem):
    X, y = problem
    b = nimbrel_core.Booster(objective=1, n_estimators=5, n_screen=0)
    b.fit(X, y)
    assert all(nd.kind != 2 for t in read_model(b.serialize()).trees for nd in t)
    inter = b.interaction_importances()
    assert inter.shape == (6, 6) and not inter.any()
    assert b.feature_importances().sum() == pytest.approx(1.0)


@pytest.mark.parametrize("accumulator", [[0.0, 0.0], [1.0, -1.0], [-2.0, 1.0], [NAN, 1.0]])
def test_importances_without_positive_total_are_zero(accumulator):
    m = Model(gain_importance=accumulator, coef_importance=accumulator,
              pair_importance=accumulator + [0.0, 0.0], n_features=2)
    b = load(m)
    assert b.feature_importances().tolist() == [0.0, 0.0]
    assert b.coefficient_importances().tolist() == [0.0, 0.0]
    assert b.interaction_importances().tolist() == [[0.0, 0.0], [0.0, 0.0]]
