"""Routing, raw-score accumulation and probabilities of hand-made models."""

import math
import warnings

import numpy as np
import pytest

from conftest import logistic, run_with_threads
from model_bytes import Model, class_leaf, dir_split, find_leaf, leaf, load, pair_split, split, stump

NAN, INF = math.nan, math.inf
LEFT, RIGHT = -1.0, 1.0


def side(node, x, directions=(), n_features=None):
    """Which child `node` sends row x to, read from predict_raw of a stump."""
    m = Model(trees=[stump(node, LEFT, RIGHT)], directions=[list(d) for d in directions],
              n_features=len(x) if n_features is None else n_features)
    return load(m).predict_raw(np.array([x], dtype=float))[0]


ROUTING = [
    # single-feature split: right when x >= threshold
    ("single tie", split(0, 0.5), [0.5], RIGHT),
    ("single below", split(0, 0.5), [np.nextafter(0.5, 0.0)], LEFT),
    ("single above", split(0, 0.5), [0.75], RIGHT),
    ("single -0.0 vs 0", split(0, 0.0), [-0.0], RIGHT),
    ("single 0 vs -0.0", split(0, -0.0), [0.0], RIGHT),
    ("single -inf", split(0, -1e308), [-INF], LEFT),
    ("single +inf", split(0, 1e308), [INF], RIGHT),
    ("single NaN threshold", split(0, NAN), [-5.0], RIGHT),
    ("single second column", split(1, 2.0), [9.0, 1.0], LEFT),
    ("single NaN nan_right 0", split(0, 0.5, nan_right=0), [NAN], LEFT),
    ("single NaN nan_right 1", split(0, 0.5, nan_right=1), [NAN], RIGHT),
    ("single NaN nan_right -3", split(0, 0.5, nan_right=-3), [NAN], RIGHT),
    ("single NaN elsewhere", split(0, 0.5, nan_right=1), [0.0, NAN], LEFT),
    # pair split: right when (a*w + b*w2) + bias >= 0
    ("pair exactly 0", pair_split(0, 1, 2.0, -2.0, 0.0), [1.0, 1.0], RIGHT),
    ("pair -0.0", pair_split(0, 1, -1.0, -1.0, -0.0), [0.0, 0.0], RIGHT),
    ("pair below 0", pair_split(0, 1, 1.0, 1.0, -1.0), [0.25, np.nextafter(0.75, 0.0)], LEFT),
    ("pair bias decides", pair_split(0, 1, 1.0, 1.0, 0.25), [0.0, -0.25], RIGHT),
    # (-1 + 1e16) + -1e16 == 0, whereas -1 + (1e16 + -1e16) == -1
    ("pair association", pair_split(0, 1, -1.0, 1.0, -1e16), [1.0, 1e16], RIGHT),
    ("pair NaN a nan_right 0", pair_split(0, 1, 1.0, 1.0, 5.0), [NAN, 0.0], LEFT),
    ("pair NaN b nan_right 1", pair_split(0, 1, 1.0, 1.0, -5.0, nan_right=1), [0.0, NAN], RIGHT),
    ("pair inf - inf", pair_split(0, 1, 1.0, -1.0, -1.0), [INF, INF], RIGHT),
    ("pair inf * 0", pair_split(0, 1, 0.0, 1.0, -1.0), [INF, 0.0], RIGHT),
    ("pair -inf", pair_split(0, 1, 1.0, 1.0, 1e300), [-INF, 0.0], LEFT),
    ("pair kind 0", pair_split(0, 1, 1.0, 0.0, -1.0, kind=0), [0.5, 3.0], LEFT),
    ("pair kind 7", pair_split(0, 1, 1.0, 0.0, -1.0, kind=7), [1.5, 3.0], RIGHT),
]


@pytest.mark.parametrize("node,x,expected", [c[1:] for c in ROUTING], ids=[c[0] for c in ROUTING])
def test_routing_of_split_nodes(node, x, expected):
    assert side(node, x) == expected


DIRECTION_ROUTING = [
    # (id, direction, bias, nan_right, x, expected)
    ("sum exactly 0", [1.0, 0.0], -1.0, 0, [1.0, 2.0], RIGHT),
    ("sum below 0", [1.0, 0.0], -1.0, 0, [0.5, 2.0], LEFT),
    ("sum -0.0", [-1.0], -0.0, 0, [0.0], RIGHT),
    ("NaN under zero coefficient ignored", [1.0, 0.0], -1.0, 0, [1.0, NAN], RIGHT),
    ("NaN under zero coefficient, left", [1.0, 0.0], -1.0, 1, [0.5, NAN], LEFT),
    ("NaN under -0.0 coefficient ignored", [-0.0, 1.0], 0.0, 0, [NAN, 1.0], RIGHT),
    ("NaN under coefficient, nan_right 0", [1.0, 0.0], 5.0, 0, [NAN, 0.0], LEFT),
    ("NaN under coefficient, nan_right 1", [1.0, 0.0], -5.0, 1, [NAN, 0.0], RIGHT),
    ("NaN coefficient counts as nonzero", [NAN], -1.0, 0, [NAN], LEFT),
    ("NaN coefficient gives NaN sum", [NAN], -1.0, 0, [1.0], RIGHT),
    ("inf - inf", [1.0, 1.0], -1.0, 0, [INF, -INF], RIGHT),
    # ((-1 + 1e16) + -1e16) == 0 when the bias is added first
    ("bias added first", [1.0, 1.0], -1.0, 0, [1e16, -1e16], RIGHT),
    ("empty direction, negative bias", [], -0.5, 0, [NAN], LEFT),
    ("empty direction, zero bias", [], 0.0, 0, [NAN], RIGHT),
    ("empty direction, -0.0 bias", [], -0.0, 0, [NAN], RIGHT),
    ("empty direction, NaN bias", [], NAN, 0, [-1.0], RIGHT),
    ("shorter than the row", [1.0], -1.0, 0, [0.0, 5.0], LEFT),
    ("two terms, NaN under the second", [1.0, 0.0, 1.0], 5.0, 0, [1.0, 2.0, NAN], LEFT),
    ("two terms, NaN under the first", [0.0, 1.0, 1.0], -5.0, 1, [2.0, NAN, 1.0], RIGHT),
    # ((-1 + 1e16) + -1e16) + 0.5 with the bias first; -0.5 with the bias last
    ("three terms, bias added first", [1.0, 1.0, 1.0], -1.0, 0, [1e16, -1e16, 0.5], RIGHT),
]


@pytest.mark.parametrize("direction,bias,nan_right,x,expected", [c[1:] for c in DIRECTION_ROUTING],
                         ids=[c[0] for c in DIRECTION_ROUTING])
def test_routing_of_direction_splits(direction, bias, nan_right, x, expected):
    assert side(dir_split(0, bias, nan_right=nan_right), x, [direction]) == expected


def test_direction_takes_precedence_over_kind():
    node = dir_split(1, -1.0)
    node.kind, node.feature, node.threshold = 1, 0, 100.0  # would send x[0] = 2 left
    assert side(node, [2.0, 0.0], [[0.0, 1.0], [1.0, 0.0]]) == RIGHT
    assert side(node, [0.5, 0.0], [[0.0, 1.0], [1.0, 0.0]]) == LEFT


def test_deeper_tree_follows_child_indices():
    # Children stored out of order: root -> right at 1, left at 3.
    tree = [split(0, 0.0, left=3, right=1),
            split(1, 0.0, left=2, right=4),
            leaf(10.0),
            pair_split(0, 1, 1.0, 1.0, 0.0, left=5, right=6),
            leaf(20.0), leaf(30.0), leaf(40.0)]
    b = load(Model(trees=[tree]))
    X = np.array([[1.0, -1.0], [1.0, 1.0], [-1.0, 0.5], [-1.0, 1.0], [-1.0, 2.0], [NAN, 5.0]])
    np.testing.assert_array_equal(b.predict_raw(X), [10.0, 20.0, 30.0, 40.0, 40.0, 30.0])


def random_tree(rng, depth, n_features, n_dirs, make_leaf):
    """A random tree in builder order (node, then its left and right subtrees)."""
    tree = []

    def grow(d):
        i = len(tree)
        if d == depth or rng.random() < 0.15:
            tree.append(make_leaf())
            return i
        kind = rng.integers(3) if n_dirs else rng.integers(2)
        nan_right = int(rng.integers(2))
        if kind == 0:
            node = split(int(rng.integers(n_features)), float(rng.normal()), nan_right=nan_right)
        elif kind == 1:
            f, g = rng.choice(n_features, 2, replace=False)
            node = pair_split(int(f), int(g), *map(float, rng.normal(size=3)), nan_right=nan_right)
        else:
            node = dir_split(int(rng.integers(n_dirs)), float(rng.normal()), nan_right=nan_right)
        tree.append(node)
        node.left = grow(d + 1)
        node.right = grow(d + 1)
        return i

    grow(0)
    return tree


def random_model(seed, multiclass, n_features=5, n_trees=6):
    rng = np.random.default_rng(seed)
    K = 3
    directions = [[float(v) for v in rng.normal(size=n_features) * (rng.random(n_features) < 0.7)]
                  for _ in range(3)]
    if multiclass:
        make_leaf = lambda: class_leaf(rng.normal(size=K))  # noqa: E731
    else:
        make_leaf = lambda: leaf(float(rng.normal()))  # noqa: E731
    trees = [random_tree(rng, 4, n_features, len(directions), make_leaf) for _ in range(n_trees)]
    if multiclass:
        return Model(trees=trees, objective=2, n_classes=K, learning_rate=0.3,
                     class_init=[0.5, -0.25, 0.125], directions=directions, n_features=n_features)
    return Model(trees=trees, objective=0, learning_rate=0.3, base_score=-0.7,
                 directions=directions, n_features=n_features)


def random_rows(seed, n, n_features=5):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, n_features))
    X[rng.random(X.shape) < 0.1] = np.nan
    X[rng.random(X.shape) < 0.01] = np.inf
    X[rng.random(X.shape) < 0.01] = 0.0
    return X


def reached_nodes(tree, directions, n_features, X):
    """Index of the node that each row of X reaches in `tree`, read from the
    raw scores of a copy whose leaves hold their own index."""
    numbered = [leaf(float(i)) if nd.is_leaf else nd for i, nd in enumerate(tree)]
    raw = load(Model(trees=[numbered], directions=directions, n_features=n_features)).predict_raw(X)
    return raw.astype(int)


@pytest.mark.parametrize("multiclass", [False, True], ids=["single", "multiclass"])
@pytest.mark.parametrize("n", [300, 2001])
def test_random_models_route_and_add_up(multiclass, n):
    # Each row reaches the leaf that the routing rule picks, tree by tree; the
    # raw score is the initial score plus learning rate times each reached
    # leaf's value(s), added tree after tree; the probabilities are the
    # logistic (two columns) or the softmax of the raw scores.
    m = random_model(7 + multiclass, multiclass)
    X = random_rows(3, n)
    b = load(m)
    expected = np.tile(m.class_init, (n, 1)) if multiclass else np.full(n, m.base_score)
    for tree in m.trees:
        reached = reached_nodes(tree, m.directions, m.n_features, X)
        index = {id(nd): i for i, nd in enumerate(tree)}
        assert reached.tolist() == [index[id(find_leaf(tree, x, m.directions))] for x in X.tolist()]
        values = np.array([tree[i].leaf_values if multiclass else tree[i].value for i in reached])
        expected = values * m.learning_rate + expected
    raw = b.predict_raw(X)
    np.testing.assert_array_equal(raw, expected)
    proba = b.predict_proba(X)
    if multiclass:
        z = np.exp(raw - raw.max(axis=1, keepdims=True))
        np.testing.assert_allclose(proba, z / z.sum(axis=1, keepdims=True), rtol=1e-14, atol=0)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=0, atol=1e-15)
    else:
        s = np.array([logistic(r) for r in raw])
        np.testing.assert_array_equal(proba, np.column_stack([1.0 - s, s]))


def test_learning_rate_and_base_score():
    trees = [stump(split(0, 0.0), 1.0, 3.0), [leaf(0.1)]]
    b = load(Model(trees=trees, base_score=0.25, learning_rate=0.3))
    got = b.predict_raw(np.array([[-1.0], [1.0]]))
    expected = [0.3 * 0.1 + (0.3 * 1.0 + 0.25), 0.3 * 0.1 + (0.3 * 3.0 + 0.25)]
    assert got.tolist() == expected


def test_multiclass_class_init_is_not_scaled():
    m = Model(trees=[[class_leaf([1.0, 2.0])]], objective=2, n_classes=2, learning_rate=0.5,
              class_init=[10.0, 20.0])
    assert load(m).predict_raw(np.zeros((1, 0))).tolist() == [[10.5, 21.0]]


@pytest.mark.parametrize("values,expected", [
    ([1.0, 2.0, 4.0], [1.0, 2.0, 4.0]),
    ([], [0.0, 0.0, 0.0]),
    ([1.0, 2.0], [0.0, 0.0, 0.0]),
    ([1.0, 2.0, 4.0, 8.0], [0.0, 0.0, 0.0]),
], ids=["right length", "empty", "short", "long"])
def test_multiclass_leaf_of_wrong_length_adds_nothing(values, expected):
    good = class_leaf([100.0, 200.0, 400.0])
    m = Model(trees=[stump(split(0, 0.0), class_leaf(values), good)], objective=2, n_classes=3)
    raw = load(m).predict_raw(np.array([[-1.0], [1.0]]))
    assert raw.tolist() == [expected, [100.0, 200.0, 400.0]]


@pytest.mark.parametrize("class_init,expected", [
    ([1.0, -2.0, 3.0], [1.0, -2.0, 3.0]),
    ([], [0.0, 0.0, 0.0]),
    ([1.0, 2.0], [0.0, 0.0, 0.0]),
    ([1.0, 2.0, 3.0, 4.0], [0.0, 0.0, 0.0]),
], ids=["right length", "empty", "short", "long"])
def test_class_init_of_wrong_length_gives_zeros(class_init, expected):
    b = load(Model(objective=2, n_classes=3, class_init=class_init))
    assert b.predict_raw(np.zeros((2, 0))).tolist() == [expected, expected]


def test_single_output_model_without_trees():
    b = load(Model(base_score=-1.5, objective=0))
    X = np.zeros((3, 0))
    assert b.predict_raw(X).tolist() == [-1.5] * 3
    s = 1.0 / (math.exp(1.5) + 1.0)
    assert b.predict_proba(X).tolist() == [[1.0 - s, s]] * 3


def clipped_model(clip, objective=1):
    tree = [split(0, 0.0, left=1, right=2),
            split(0, -1.0, left=3, right=4), split(0, 1.0, left=5, right=6),
            leaf(-5.0), leaf(0.5), leaf(NAN), leaf(7.0)]
    return Model(trees=[tree], clip=clip, objective=objective, y_min=-1.0, y_max=2.0)


CLIP_ROWS = np.array([[-2.0], [-0.5], [0.5], [2.0]])  # leaves -5, 0.5, NaN, 7


@pytest.mark.parametrize("objective", [0, 1, 5])
def test_clip_clamps_single_output_raw_scores(objective):
    clipped = load(clipped_model(1, objective)).predict_raw(CLIP_ROWS)
    np.testing.assert_array_equal(clipped, [-1.0, 0.5, NAN, 2.0])
    unclipped = load(clipped_model(0, objective)).predict_raw(CLIP_ROWS)
    np.testing.assert_array_equal(unclipped, [-5.0, 0.5, NAN, 7.0])


def test_clip_does_not_touch_probabilities_or_multiclass():
    np.testing.assert_array_equal(load(clipped_model(1)).predict_proba(CLIP_ROWS),
                                  load(clipped_model(0)).predict_proba(CLIP_ROWS))
    m = Model(trees=[[class_leaf([-9.0, 9.0])]], objective=2, n_classes=2, clip=1,
              y_min=-1.0, y_max=1.0)
    assert load(m).predict_raw(np.zeros((1, 0))).tolist() == [[-9.0, 9.0]]


@pytest.mark.parametrize("objective", [0, 1, 3])
def test_two_column_probabilities(objective):
    cases = [(0.0, 0.5), (1.5, logistic(1.5)), (-2.25, logistic(-2.25)), (800.0, 1.0),
             (-800.0, 0.0), (INF, 1.0), (-INF, 0.0), (NAN, NAN)]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = np.vstack([load(Model(trees=[[leaf(0.0)]], base_score=r, objective=objective))
                         .predict_proba(np.zeros((1, 0))) for r, _ in cases])
    np.testing.assert_array_equal(got, [[1.0 - s, s] for _, s in cases])


@pytest.mark.parametrize("class_init,expected", [
    ([1000.0] * 3, [1 / 3] * 3),
    ([-1000.0] * 4, [0.25] * 4),
    ([0.0, math.log(3.0)], [0.25, 0.75]),
    ([800.0, 0.0], [1.0, math.exp(-800.0)]),
    ([5.0], [1.0]),
    ([-1e300], [1.0]),
])
def test_softmax(class_init, expected):
    m = Model(objective=2, n_classes=len(class_init), class_init=class_init)
    got = load(m).predict_proba(np.zeros((2, 0)))
    assert got.shape == (2, len(class_init))
    np.testing.assert_allclose(got, [expected, expected], rtol=1e-15, atol=0)


@pytest.mark.parametrize("model,raw_shape,proba_shape", [
    (Model(trees=[stump(split(2, 0.0), 1.0, 2.0)]), (0,), (0, 2)),
    (Model(objective=0), (0,), (0, 2)),
    (Model(trees=[stump(split(2, 0.0), class_leaf([1, 2, 3]), class_leaf([3, 2, 1]))], objective=2,
           n_classes=3, class_init=None), (0, 3), (0, 3)),
], ids=["regression", "binary", "multiclass"])
def test_zero_rows(model, raw_shape, proba_shape):
    b = load(model)
    for X in (np.zeros((0, 3)), np.zeros((0, 5))):
        raw, proba = b.predict_raw(X), b.predict_proba(X)
        assert (raw.shape, raw.dtype, proba.shape, proba.dtype) == (raw_shape, np.float64, proba_shape,
                                                                     np.float64)


@pytest.mark.parametrize("multiclass", [False, True], ids=["single", "multiclass"])
def test_serial_and_parallel_row_counts_agree(multiclass):
    b = load(random_model(11, multiclass, n_trees=12))
    X = random_rows(5, 2001)
    for method in (b.predict_raw, b.predict_proba):
        small, big = method(X[:2000]), method(X)
        np.testing.assert_array_equal(big[:2000], small)
        np.testing.assert_array_equal(big[2000:], method(X[2000:]))


THREAD_SCRIPT = """
import sys, numpy as np, nimbrel_core
b = nimbrel_core.Booster()
b.deserialize(bytes.fromhex(sys.stdin.read()))
X = np.load(sys.argv[1])
sys.stdout.write(b.predict_raw(X).tobytes().hex() + " " + b.predict_proba(X).tobytes().hex())
"""


@pytest.mark.parametrize("multiclass", [False, True], ids=["single", "multiclass"])
def test_results_do_not_depend_on_thread_count(multiclass, tmp_path):
    m = random_model(13, multiclass, n_trees=8)
    X = random_rows(9, 4001)
    np.save(tmp_path / "X.npy", X)
    b = load(m)
    expected = b.predict_raw(X).tobytes().hex() + " " + b.predict_proba(X).tobytes().hex()
    for threads in (1, 3):
        out = run_with_threads(THREAD_SCRIPT, threads, tmp_path / "X.npy", stdin=m.to_bytes().hex())
        assert out == expected, f"OMP_NUM_THREADS={threads}"
