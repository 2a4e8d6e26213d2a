"""explain on hand-made and trained models, and the three importances."""

import math

import numpy as np
import pytest

import nimbrel_core
from conftest import make_data, model_of, split_nodes
from model_bytes import Model, class_leaf, dir_split, leaf, load, pair_split, split, stump

NAN = math.nan


def tree_by_tree(m, X):
    """Checks explain on rows X of the parsed model m against the model's
    trees taken one at a time: the explanation is the sum of the trees' own
    explanations, and each tree's share of a row adds up to that tree's
    output for the row (learning rate times leaf value), or is all zero.
    Returns the trees' explanations."""
    X = np.asarray(X, dtype=float)
    parts, total = [], np.zeros((len(X), X.shape[1]))
    for tree in m.trees:
        alone = load(Model(trees=[tree], learning_rate=m.learning_rate, directions=m.directions,
                           n_features=m.n_features))
        part = alone.explain(X)
        output = alone.predict_raw(X)  # base score 0: learning rate times the leaf value
        credited = part.any(axis=1)
        np.testing.assert_allclose(part.sum(axis=1)[credited], output[credited], rtol=1e-12, atol=0)
        parts.append(part)
        total = total + part
    np.testing.assert_allclose(load(m).explain(X), total, rtol=1e-12, atol=1e-15)
    return parts


def explain(model, X, **booster_args):
    return load(model, **booster_args).explain(np.asarray(X, dtype=float))


# ---------------------------------------------------------------------------
# Hand-made trees


@pytest.mark.parametrize("a,b,expected", [
    # credits 2.5|a| and 2.5|b|; row 1 goes right (leaf 6 * 0.5), row 2 left (-4 * 0.5)
    (0.6, -0.8, [[3.0 * 1.5 / 3.5, 3.0 * 2.0 / 3.5, 0.0], [-2.0 * 1.5 / 3.5, -2.0 * 2.0 / 3.5, 0.0]]),
    # row 1 left, row 2 right
    (-3.0, 1.0, [[-1.5, -0.5, 0.0], [2.25, 0.75, 0.0]]),
    (0.0, 2.0, [[0.0, -2.0, 0.0], [0.0, 3.0, 0.0]]),
])
def test_pair_split_shares_in_ratio_of_coefficients(a, b, expected):
    m = Model(trees=[stump(pair_split(0, 1, a, b, 0.0, gain=2.5), -4.0, 6.0)], learning_rate=0.5,
              n_features=3)
    X = np.array([[1.0, -1.0, 9.0], [-1.0, 1.0, 9.0]])
    out = explain(m, X)
    for row, value in zip(out, load(m).predict_raw(X)):
        assert row.sum() == pytest.approx(value)
        assert row[0] * abs(b) == pytest.approx(row[1] * abs(a))
        assert row[2] == 0.0
    np.testing.assert_allclose(out, expected, rtol=1e-15, atol=0)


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


def mixed_model():
    """Single, pair and direction splits, missing values sent either way,
    and a tree that is one leaf."""
    tree1 = [split(0, 0.0, left=1, right=4, nan_right=1, gain=2.0),
             pair_split(1, 2, 0.7, -0.3, 0.1, left=2, right=3, gain=1.5),
             leaf(-1.25), leaf(0.75),
             dir_split(0, 0.2, left=5, right=6, gain=4.0),
             pair_split(3, 0, -2.0, 0.5, 0.0, left=7, right=8, nan_right=1, gain=0.5),
             leaf(1.5), leaf(-0.5), leaf(3.0)]
    tree2 = stump(split(3, 0.1, nan_right=0, gain=0.125), 0.3, -0.7)
    return Model(trees=[tree1, [leaf(9.0)], tree2], learning_rate=0.37, directions=[[0.6, 0.0, -0.8, 0.0]],
                 n_features=4)


# Worked by hand: the path through the first tree, its credited splits and
# their credits, then the third tree (x3 < 0.1: 0.3, else -0.7; NaN left and
# uncredited). Outputs are leaf * 0.37.
MIXED_ROWS = [
    # 0 left; pair 0.7 - 0.3 + 0.1 >= 0: right, 0.75. Credits f0 2, f1 1.05, f2 0.45 of 3.5.
    ([-1.0, 1.0, 1.0, 0.0, 0.0], [2.0 * 0.2775 / 3.5, 1.05 * 0.2775 / 3.5, 0.45 * 0.2775 / 3.5, 0.111, 0.0]),
    # x0 missing: right, uncredited; direction split: x0 missing, right, 1.5, uncredited.
    ([NAN, 1.0, 1.0, 0.5, 0.0], [0.0, 0.0, 0.0, -0.259, 0.0]),
    # 0 right; direction 0.2 + 0.6 - 0.4 >= 0: right, 1.5. Only f0 credited.
    ([1.0, 0.0, 0.5, -1.0, 0.0], [0.555, 0.0, 0.0, 0.111, 0.0]),
    # direction 0.2 + 0.6 - 1.6 < 0: left; pair -2 + 0.5 < 0: left, -0.5.
    # Credits f0 2 + 0.25, f3 1 of 3.25.
    ([1.0, 0.0, 2.0, 1.0, 0.0], [2.25 * -0.185 / 3.25, 0.0, 0.0, 1.0 * -0.185 / 3.25 - 0.259, 0.0]),
    # as above, but x3 missing: the pair sends it right, 3.0, uncredited.
    ([1.0, 0.0, 2.0, NAN, 0.0], [1.11, 0.0, 0.0, 0.0, 0.0]),
    # 0 left; pair with x1 missing: left (nan_right 0), -1.25, uncredited.
    ([-1.0, NAN, 1.0, 0.0, 0.0], [-0.4625, 0.0, 0.0, 0.111, 0.0]),
]


def test_mixed_model_worked_rows():
    X = np.array([row for row, _ in MIXED_ROWS])
    np.testing.assert_allclose(explain(mixed_model(), X), [e for _, e in MIXED_ROWS], rtol=1e-12, atol=1e-17)


def test_mixed_model_adds_up_tree_by_tree():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(300, 5))
    X[rng.random(size=X.shape) < 0.15] = NAN
    parts = tree_by_tree(mixed_model(), X)
    # Only features of a tree's single and pair splits get shares.
    assert not parts[0][:, 4].any() and not parts[1].any() and not np.delete(parts[2], 3, axis=1).any()
    assert parts[0].any(axis=1).sum() > 100 and parts[2].any(axis=1).sum() > 100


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
    # Every credit is 1 and the output 1, so each share is exactly 1/p.
    out = explain(m, np.zeros((1, p)), max_depth=max_depth)[0]
    assert out.tolist() == [1.0 / p] * p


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
    return make_data(1, n=2001, p=6, seed=11)  # above 2000 rows, explain runs in parallel


@pytest.fixture(scope="module")
def trained(problem):
    X, y = problem
    b = nimbrel_core.Booster(objective=1, n_estimators=15)
    b.fit(X, y)
    return b


def test_explanations_sum_to_raw_score_above_base(trained, problem):
    X, _ = problem
    base = model_of(trained).base_score
    np.testing.assert_allclose(trained.explain(X).sum(axis=1), trained.predict_raw(X) - base,
                               rtol=0, atol=1e-9)


def test_rows_are_independent_of_the_parallel_split(trained, problem):
    X, _ = problem
    full = trained.explain(X)  # 2001 rows: run in parallel
    assert full[:2000].tobytes() == trained.explain(X[:2000]).tobytes()
    assert full[1000:1001].tobytes() == trained.explain(X[1000:1001]).tobytes()


def test_trained_model_adds_up_tree_by_tree(trained, problem):
    X, _ = problem
    m = model_of(trained)
    parts = tree_by_tree(m, X[:200])
    # Without missing values every path of a split tree credits something.
    assert all(part.any(axis=1).all() for part, tree in zip(parts, m.trees) if len(tree) > 1)


def normalised(values):
    s = 0.0
    for v in values:  # first to last, as the library sums
        s += v
    return [v / s for v in values] if s > 0.0 else [0.0] * len(values)


def test_importances_after_training(trained):
    m = model_of(trained)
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
    assert all(nd.kind != 2 for nd in split_nodes(model_of(b)))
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
