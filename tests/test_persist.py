"""Model bytes: layout, round trips, partial strings and hostile input."""

import math
import random
import struct

import numpy as np
import pytest

import nimbrel_core
from model_bytes import (Model, Node, class_leaf, dir_split, leaf, load, pair_split, read_model,
                         split, stump)

NAN = math.nan


def test_fresh_model_bytes():
    data = nimbrel_core.Booster().serialize()
    assert len(data) == 68
    assert struct.unpack("<ddiiddiiiiiii", data) == (0.0, 0.12, 0, 0, 0.0, 0.0, 1, 0, 0, 0, 0, 0, 0)
    other = load(data, learning_rate=0.5, objective=2)
    assert other.serialize() == data
    assert other.n_trees() == 0
    assert other.predict_raw(np.zeros((2, 4))).tolist() == [0.0, 0.0]


def rich_single_model():
    """Every node kind, importances, directions and odd floats (-0.0, NaN, inf)."""
    tree1 = [split(0, -0.0, left=1, right=4, nan_right=1, gain=2.5),
             pair_split(1, 2, 0.75, -1.25, 0.5, left=2, right=3, gain=1.0),
             leaf(-0.0), leaf(1.5),
             dir_split(1, -0.25, left=5, right=6, nan_right=0, gain=0.125),
             leaf(NAN), leaf(math.inf)]
    tree2 = stump(dir_split(0, 0.0), 0.25, -0.75)
    tree2[0].kind, tree2[0].feature = 9, 7  # ignored fields still round trip
    tree2[1].left, tree2[1].right, tree2[1].gain = 5, -9, 3.0
    return Model(trees=[tree1, tree2, [leaf(2.0)]], base_score=0.3, learning_rate=0.2, objective=0,
                 clip=1, y_min=-1.0, y_max=1.0, n_features=4,
                 gain_importance=[1.0, 2.0, 0.0, 4.0], coef_importance=[0.5, -0.0, 3.0, 1e-300],
                 pair_importance=[float(i) for i in range(16)],
                 directions=[[0.0, 0.6, 0.8, 0.0], [1.0, 0.0], []], class_init=[7.0, 8.0])


def rich_multiclass_model():
    tree = stump(pair_split(0, 1, 1.0, -1.0, 0.0, nan_right=1), class_leaf([1.0, 2.0, 3.0]),
                 class_leaf([0.5, -0.5, 1e10]))
    return Model(trees=[tree, [class_leaf([0.25, 0.0, -0.25])], [class_leaf([9.0])]], objective=2,
                 n_classes=3, learning_rate=0.7, n_features=2, gain_importance=[3.0, 1.0],
                 coef_importance=[2.0, 2.0], pair_importance=[0.0, 1.0, 1.0, 0.0],
                 class_init=[-1.0, 0.0, 1.0])


ROWS = np.array([[0.5, 1.0, -2.0, 3.0], [-1.0, NAN, 0.0, 1.0], [NAN, 2.0, 2.0, -1.0],
                 [0.0, 0.0, 0.0, 0.0], [2.0, -3.0, NAN, NAN]])


@pytest.mark.parametrize("make", [rich_single_model, rich_multiclass_model])
def test_exact_round_trip(make):
    data = make().to_bytes()
    first = load(data)
    again = first.serialize()
    assert again == data
    assert read_model(again).to_bytes() == data
    second = load(again, n_estimators=3, max_depth=1)
    assert second.n_trees() == first.n_trees() == len(make().trees)
    for method in ("predict_raw", "predict_proba"):
        a, b = getattr(first, method)(ROWS), getattr(second, method)(ROWS)
        assert a.tobytes() == b.tobytes()


def test_string_ending_after_directions_gets_zero_class_init():
    m = rich_multiclass_model()
    m.class_init = None
    b = load(m)
    restored = read_model(b.serialize())
    assert restored.class_init == [0.0, 0.0, 0.0]
    m.class_init = [0.0, 0.0, 0.0]
    assert b.serialize() == m.to_bytes()
    assert b.predict_raw(ROWS).tobytes() == load(m).predict_raw(ROWS).tobytes()


@pytest.mark.parametrize("tail", [b"\x00", b"\xff" * 3, b"\x05\x00\x00\x00" + b"garbage" * 20])
def test_trailing_bytes_are_ignored(tail):
    data = rich_single_model().to_bytes()
    assert load(data + tail).serialize() == data


def test_receiver_takes_only_scoring_parameters_from_the_bytes():
    m = Model(trees=[stump(split(0, 0.0), -4.0, 4.0)], learning_rate=0.25, objective=1, clip=1,
              y_min=-0.5, y_max=2.0)
    b = nimbrel_core.Booster(n_estimators=7, learning_rate=0.9, max_depth=2, objective=2, clip=0)
    b.deserialize(m.to_bytes())
    assert b.serialize() == m.to_bytes()
    # learning_rate 0.25 and clip from the bytes; regression output shape
    assert b.predict_raw(np.array([[-1.0], [1.0]])).tolist() == [-0.5, 1.0]
    assert b.best_iteration() == -1


def test_load_replaces_the_whole_model():
    b = load(rich_single_model())
    small = Model(trees=[[leaf(1.0)]], n_features=1)
    b.deserialize(small.to_bytes())
    assert b.n_trees() == 1
    assert b.serialize() == small.to_bytes()
    assert b.predict_raw(np.zeros((1, 1))).tolist() == [1.0]


# ---------------------------------------------------------------------------
# Hostile bytes. The reference string has one of every count, so each count
# field sits at a known offset:
#   44 P | 48 gain | 56 n_features | 60 coef | 68 Q | 72 pair | 80 T | 84 N |
#   88 node (L at 165, one leaf value) | 177 D | 181 M | 185 direction |
#   193 C | 197 class_init | 205 end
COUNTED = Model(trees=[[class_leaf([1.0])]], objective=2, n_classes=1, n_features=1,
                gain_importance=[1.0], pair_importance=[1.0], directions=[[0.5]], class_init=[0.0])
COUNT_OFFSETS = {"n_classes": 40, "P": 44, "n_features": 56, "Q": 68, "T": 80, "N": 84, "L": 165,
                 "D": 177, "M": 181, "C": 193}


def patched(data, offset, value):
    buf = bytearray(data)
    struct.pack_into("<i", buf, offset, value)
    return bytes(buf)


def test_counted_reference_layout():
    data = COUNTED.to_bytes()
    assert len(data) == 205
    for name, offset in COUNT_OFFSETS.items():
        assert struct.unpack_from("<i", data, offset)[0] == 1, name
    assert load(data).serialize() == data


BAD_COUNTS = [(field, value) for field in COUNT_OFFSETS for value in (-1, -2**31, 2**31 - 1, 1000, 0)
              if not (field == "n_classes" and value in (1000, 0))
              and not (field in ("T", "N", "L", "D", "M", "C") and value == 0)]


@pytest.mark.parametrize("field,value", BAD_COUNTS)
def test_bad_counts_are_rejected(field, value):
    bad = patched(COUNTED.to_bytes(), COUNT_OFFSETS[field], value)
    b = load(rich_single_model())
    before = b.serialize()
    with pytest.raises(ValueError, match="invalid model bytes"):
        b.deserialize(bad)
    assert b.serialize() == before


@pytest.mark.parametrize("n_features, P, Q", [(12000, 0, 0), (3, 3, 4), (3, 3, 0), (2, 3, 9), (0, 1, 1)])
def test_sizes_must_agree_with_n_features(n_features, P, Q):
    # A short string must not be able to declare a large model: the
    # importances are indexed by feature and must match n_features.
    m = Model(n_features=n_features, gain_importance=[0.0] * P, pair_importance=[0.0] * Q)
    b = load(rich_single_model())
    before = b.serialize()
    with pytest.raises(ValueError, match="invalid model bytes.*n_features"):
        b.deserialize(m.to_bytes())
    assert b.serialize() == before


def test_counts_beyond_32_bits_are_refused_when_saving():
    import _nimbrel_internals as ni
    assert ni.format_count(2**31 - 1, "pair_importance") == 2**31 - 1
    with pytest.raises(ValueError, match="serialize: pair_importance has 2147483648 entries"):
        ni.format_count(2**31, "pair_importance")


def test_class_count_limit():
    base = Model(objective=2, n_classes=1 << 20, class_init=None).to_bytes()
    assert read_model(load(base).serialize()).class_init == [0.0] * (1 << 20)
    with pytest.raises(ValueError):
        load(patched(base, 40, (1 << 20) + 1))


def internal(**fields):
    node = Node(is_leaf=0, kind=1, feature=0, left=1, right=2)
    for k, v in fields.items():
        setattr(node, k, v)
    return node


def tree_with(root, size=3):
    return [root] + [leaf(float(i)) for i in range(1, size)]


HOSTILE_TREES = [
    ("left child is the node itself", [leaf(), internal(left=1, right=2), leaf()]),
    ("left child points back", [leaf(), leaf(), internal(left=1, right=3), leaf()]),
    ("right child points back", [leaf(), leaf(), internal(left=3, right=0), leaf()]),
    ("right child is the node itself", tree_with(internal(right=0))),
    ("left child past the end", tree_with(internal(left=3))),
    ("right child past the end", tree_with(internal(right=3))),
    ("left child -1", tree_with(internal(left=-1))),
    ("cycle", [internal(left=1, right=2), internal(left=0, right=2), leaf()]),
    ("single feature negative", tree_with(internal(feature=-1))),
    ("single feature too large", tree_with(internal(feature=2))),
    ("pair feature too large", tree_with(internal(kind=2, feature=2, feature2=0))),
    ("pair feature2 too large", tree_with(internal(kind=2, feature=0, feature2=2))),
    ("pair feature2 negative", tree_with(internal(kind=2, feature=0, feature2=-1))),
    ("kind 0 counts as pair", tree_with(internal(kind=0, feature=1, feature2=5))),
    ("direction index past the list", tree_with(internal(dir_index=2))),
    ("direction longer than n_features", tree_with(internal(dir_index=1))),
    ("empty tree", []),
]


@pytest.mark.parametrize("tree", [c[1] for c in HOSTILE_TREES], ids=[c[0] for c in HOSTILE_TREES])
def test_unroutable_trees_are_rejected(tree):
    m = Model(trees=[[leaf(1.0)], tree], n_features=2, directions=[[1.0, 0.0], [1.0, 1.0, 1.0]])
    b = load(rich_multiclass_model())
    before = b.serialize()
    with pytest.raises(ValueError, match="invalid model bytes"):
        b.deserialize(m.to_bytes())
    assert b.serialize() == before
    assert b.predict_raw(ROWS).tolist() == load(before).predict_raw(ROWS).tolist()


def test_unused_fields_of_leaves_are_not_checked():
    # A leaf's children, features and direction are never read.
    odd = Node(value=3.0, kind=1, feature=99, feature2=-7, left=-5, right=0, dir_index=42)
    b = load(Model(trees=[[odd]], n_features=1))
    assert b.predict_raw(np.zeros((1, 1))).tolist() == [3.0]


def test_leaf_flag_byte_other_than_one_is_a_leaf():
    data = bytearray(Model(trees=[[leaf(2.0)]]).to_bytes())
    data[64] = 7  # is_leaf of the only node
    assert load(bytes(data)).predict_raw(np.zeros((1, 0))).tolist() == [2.0]


@pytest.mark.parametrize("data", [b"", b"\x00" * 43, b"\x00" * 67, b"\xff" * 68, b"\xff" * 300])
def test_short_or_garbage_strings(data):
    b = load(rich_single_model())
    before = b.serialize()
    with pytest.raises(ValueError):
        b.deserialize(data)
    assert b.serialize() == before


# ---------------------------------------------------------------------------
# Fuzzing: a damaged string either loads into a model that scores without
# trouble or is refused with ValueError leaving the receiver as it was.

def fuzz_seeds():
    return [rich_single_model().to_bytes(), rich_multiclass_model().to_bytes(), COUNTED.to_bytes(),
            nimbrel_core.Booster().serialize()]


def mutations(rng, data):
    yield from (data[:k] for k in range(len(data)))
    for _ in range(1500):
        buf = bytearray(data)
        op = rng.randrange(5)
        pos = rng.randrange(len(buf))
        if op == 0:
            buf[pos] = rng.randrange(256)
        elif op == 1:  # small or extreme 32-bit value at a random offset
            pos = min(pos, len(buf) - 4)
            val = rng.choice([-1, 0, 1, 2, 3, 5, 2**31 - 1, -2**31, rng.randrange(-2**31, 2**31)])
            struct.pack_into("<i", buf, pos, val)
        elif op == 2:
            buf[pos:pos] = bytes(rng.randrange(256) for _ in range(rng.choice([1, 4, 8, 81])))
        elif op == 3:
            del buf[pos:pos + rng.choice([1, 4, 8, 81])]
        else:
            for _ in range(rng.randrange(2, 6)):
                buf[rng.randrange(len(buf))] = rng.randrange(256)
        yield bytes(buf)


def check_loaded(b, data):
    # Scoring must work for any accepted model; a narrow X must be refused.
    n_features = read_model(b.serialize()).n_features
    if n_features <= 64:
        rng = np.random.default_rng(len(data))
        X = rng.normal(size=(3, n_features))
        X[0, :] = np.nan
        X[1, ::2] = np.inf
        raw, proba = b.predict_raw(X), b.predict_proba(X)
        assert raw.shape[0] == proba.shape[0] == 3
    if n_features > 0:
        with pytest.raises(ValueError, match=f"at least {n_features} columns"):
            b.predict_raw(np.zeros((1, min(n_features - 1, 64))))
    # What loaded once writes out and loads back identically.
    again = b.serialize()
    assert load(again).serialize() == again


def test_fuzz_damaged_strings():
    rng = random.Random(20240611)
    receiver = load(rich_single_model())
    reference = receiver.serialize()
    accepted = rejected = 0
    for seed in fuzz_seeds():
        for data in mutations(rng, seed):
            try:
                receiver.deserialize(data)
            except ValueError:
                rejected += 1
                assert receiver.serialize() == reference
                continue
            accepted += 1
            check_loaded(receiver, data)
            receiver.deserialize(reference)
    assert accepted > 1000 and rejected > 3000
