"""The Python surface of Booster: construction, argument conversion and
rejection of bad input, the import-time interpreter check."""

import os
import pickle
import re
import struct
import subprocess

import numpy as np
import pytest

import nimbrel_core
from conftest import make_data
from model_bytes import Model, leaf, load, pair_split, split

PARAMS = [  # name, default, a different value
    ("n_estimators", 60, 5), ("learning_rate", 0.12, 0.3), ("max_depth", 4, 3), ("max_bins", 64, 32),
    ("reg_lambda", 1.0, 2.0), ("min_samples", 10, 5), ("n_screen", -1, 4), ("subsample", 1.0, 0.8),
    ("colsample", 1.0, 0.9), ("seed", 42, 7), ("objective", 0, 2), ("fast_dir", 1, 2), ("loss", 0, 1),
    ("alpha", 0.9, 0.5), ("clip", 0, 1), ("monotone", [], [1, -1]), ("categorical", [], [0, 1]),
    ("max_lineage", 0, 2),
]


def header(b):
    base, lr, objective, clip = struct.unpack_from("<ddii", b.serialize())
    return lr, objective, clip


def test_constructor_signature():
    doc = nimbrel_core.Booster.__init__.__doc__
    found = re.findall(r"(\w+): [^=,]+(?:\[[^\]]*\])? = ([^,)]+)", doc)
    assert found == [(name, repr(default)) for name, default, _ in PARAMS]


def test_defaults():
    b = nimbrel_core.Booster()
    assert header(b) == (0.12, 0, 0)
    assert (b.n_trees(), b.best_iteration()) == (0, -1)
    X = np.zeros((2, 3))
    assert b.predict_raw(X).tolist() == [0.0, 0.0]
    assert b.predict_proba(X).tolist() == [[0.5, 0.5], [0.5, 0.5]]
    explicit = nimbrel_core.Booster(*[default for _, default, _ in PARAMS])
    assert explicit.serialize() == b.serialize()


def test_positional_and_keyword_construction_agree():
    values = [value for _, _, value in PARAMS]
    by_position = nimbrel_core.Booster(*values)
    by_keyword = nimbrel_core.Booster(**{name: value for name, _, value in PARAMS})
    assert by_position.serialize() == by_keyword.serialize()
    assert header(by_position) == (0.3, 2, 1)


def test_fresh_multiclass_model_scores_zero():
    b = nimbrel_core.Booster(objective=2)
    assert b.predict_raw(np.zeros((2, 1))).tolist() == [[0.0], [0.0]]
    assert b.predict_proba(np.zeros((2, 1))).tolist() == [[1.0], [1.0]]


@pytest.mark.parametrize("kwargs", [
    {"n_estimators": "5"}, {"n_estimators": 2**31}, {"n_estimators": 1.5}, {"learning_rate": "x"},
    {"seed": -1}, {"seed": 2**32}, {"objective": None}, {"monotone": [1.5]}, {"monotone": "ab"},
    {"categorical": 5}, {"max_lineage": "0"}, {"n_trees": 3},
], ids=lambda kw: "-".join(f"{k}={v!r}" for k, v in kw.items()))
def test_unconvertible_constructor_arguments(kwargs):
    with pytest.raises(TypeError):
        nimbrel_core.Booster(**kwargs)


def test_too_many_positional_arguments():
    with pytest.raises(TypeError):
        nimbrel_core.Booster(*[default for _, default, _ in PARAMS], 0)


def test_boundary_integers_are_accepted():
    nimbrel_core.Booster(seed=2**32 - 1, n_estimators=2**31 - 1, n_screen=-2**31, monotone=(1, 0, -1))


def three_feature_model():
    tree = [split(0, 0.0, left=1, right=2), pair_split(1, 2, 1.0, -2.0, 0.5, left=3, right=4),
            split(2, 1.0, left=5, right=6), leaf(1.0), leaf(2.0), leaf(3.0), leaf(4.0)]
    return load(Model(trees=[tree], base_score=0.5))


X3 = np.array([[-1.0, 0.0, 1.0], [-1.0, 3.0, 1.0], [1.0, 0.0, 0.0], [2.0, 0.0, 5.0]])


@pytest.mark.parametrize("convert", [
    lambda X: X.tolist(),
    lambda X: tuple(tuple(r) for r in X),
    lambda X: X.astype(np.int64),
    lambda X: X.astype(np.float32),
    lambda X: np.asfortranarray(X),
    lambda X: np.hstack([X, np.full((len(X), 1), np.nan)])[:, :3],  # strided rows
    lambda X: np.repeat(X, 2, axis=1)[:, ::2],  # strided columns
    lambda X: X[::-1][::-1],
], ids=["list", "tuple", "int64", "float32", "fortran", "row stride", "column stride", "reversed view"])
def test_array_like_inputs_are_converted(convert):
    b = three_feature_model()
    expected_raw, expected_proba = b.predict_raw(X3), b.predict_proba(X3)
    assert expected_raw.tolist() == [1.5, 2.5, 3.5, 4.5]
    X = convert(X3)
    np.testing.assert_array_equal(b.predict_raw(X), expected_raw)
    np.testing.assert_array_equal(b.predict_proba(X), expected_proba)


def test_extra_columns_are_ignored():
    b = three_feature_model()
    wide = np.hstack([X3, np.full((len(X3), 2), np.nan)])
    np.testing.assert_array_equal(b.predict_raw(wide), b.predict_raw(X3))


def test_results_are_fresh_arrays():
    b = three_feature_model()
    first = b.predict_raw(X3)
    first[:] = 0.0
    second = b.predict_raw(X3)
    assert second.tolist() == [1.5, 2.5, 3.5, 4.5]
    assert second.flags.c_contiguous and second.flags.owndata and b.predict_proba(X3).flags.owndata


@pytest.mark.parametrize("method", ["predict_raw", "predict_proba"])
@pytest.mark.parametrize("X,message", [
    (np.zeros(3), "at least 3 columns, got 1 dimension"),
    (np.zeros((2, 3, 1)), "at least 3 columns, got 3 dimension"),
    (np.float64(1.0), "at least 3 columns, got 0 dimension"),
    (np.zeros((2, 2)), "expected at least 3 columns, got 2"),
    (np.zeros((0, 0)), "expected at least 3 columns, got 0"),
], ids=["1-D", "3-D", "0-D", "narrow", "empty narrow"])
def test_bad_shapes_name_the_column_count(method, X, message):
    with pytest.raises(ValueError, match=message):
        getattr(three_feature_model(), method)(X)


@pytest.mark.parametrize("call", [
    lambda b: b.predict_raw(X=X3),
    lambda b: b.predict_proba(X=X3),
    lambda b: b.predict_raw(),
    lambda b: b.predict_raw(X3, X3),
    lambda b: b.predict_raw("abc"),
    lambda b: b.predict_raw(np.array([["a", "b", "c"]])),
    lambda b: b.deserialize(data=b.serialize()),
    lambda b: b.deserialize(b.serialize().hex()),
    lambda b: b.deserialize(bytearray(b.serialize())),
    lambda b: b.deserialize(memoryview(b.serialize())),
    lambda b: b.n_trees(1),
], ids=["raw keyword", "proba keyword", "raw no argument", "raw two arguments", "string X",
        "string array X", "deserialize keyword", "deserialize str", "deserialize bytearray",
        "deserialize memoryview", "n_trees argument"])
def test_rejected_calls(call):
    b = three_feature_model()
    before = b.serialize()
    with pytest.raises(TypeError):
        call(b)
    assert b.serialize() == before


def test_counts_on_new_and_loaded_models():
    b = nimbrel_core.Booster()
    assert (b.n_trees(), b.best_iteration()) == (0, -1)
    b.deserialize(Model(trees=[[leaf(1.0)]] * 4).to_bytes())
    assert (b.n_trees(), b.best_iteration()) == (4, -1)
    assert isinstance(b.n_trees(), int) and isinstance(b.best_iteration(), int)


PY312 = "/root/.pyenv/versions/3.12.1/bin/python3.12"

LOAD_UNDER_OTHER_PYTHON = """
import importlib.util, os, sys
if sys.argv[2] == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_LOCAL)
spec = importlib.util.spec_from_file_location("nimbrel_core", sys.argv[1])
try:
    spec.loader.exec_module(importlib.util.module_from_spec(spec))
except ImportError as e:
    print("ImportError:", e)
else:
    print("imported")
"""


@pytest.mark.skipif(not os.path.exists(PY312), reason="no Python 3.12 interpreter")
@pytest.mark.parametrize("binding", ["lazy", "default"])
def test_import_under_python_312_is_refused(binding):
    out = subprocess.run([PY312, "-c", LOAD_UNDER_OTHER_PYTHON, nimbrel_core.__file__, binding],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    expected = ("ImportError: Python version mismatch: module was compiled for Python 3.13, but the "
                "interpreter version is incompatible: 3.12.1")
    assert out.stdout.startswith(expected), out.stdout


# ---------------------------------------------------------------------------
# Pickling and copying


@pytest.mark.parametrize("copy_with", ["pickle", "deepcopy", "copy"])
def test_copies_predict_and_continue_like_the_original(copy_with):
    import copy
    import pickle
    X, y = make_data(0, n=300, seed=5)
    b = nimbrel_core.Booster(n_estimators=4, subsample=0.8, colsample=0.7, max_depth=3, monotone=[1, 0, 0, -1])
    b.fit(X, y, X_val=X[:80], y_val=y[:80], es_patience=1)
    c = {"pickle": lambda m: pickle.loads(pickle.dumps(m)), "deepcopy": copy.deepcopy, "copy": copy.copy}[copy_with](b)
    assert c is not b
    assert c.serialize() == b.serialize() and c.best_iteration() == b.best_iteration()
    assert c.predict_proba(X).tobytes() == b.predict_proba(X).tobytes()
    assert c.explain(X).tobytes() == b.explain(X).tobytes()
    # Parameters and the random engine travel too, so training goes on alike.
    b.fit_more(X, y, 3)
    c.fit_more(X, y, 3)
    assert c.serialize() == b.serialize()


def test_untrained_booster_pickles():
    import pickle
    b = pickle.loads(pickle.dumps(nimbrel_core.Booster(seed=9, objective=2)))
    assert b.n_trees() == 0 and b.best_iteration() == -1


@pytest.mark.parametrize("state", [(), ("other", 1, (), b"", -1, ""), ("nimbrel_core.Booster", 99, (), b"", -1, "")])
def test_foreign_pickle_state_is_refused(state):
    b = nimbrel_core.Booster.__new__(nimbrel_core.Booster)
    with pytest.raises((ValueError, TypeError)):
        b.__setstate__(state)


@pytest.mark.parametrize("call", [
    lambda b: b.n_trees(),
    lambda b: b.predict_raw(X3),
    lambda b: b.fit(X3, np.array([0.0, 1.0])),
    lambda b: b.deserialize(nimbrel_core.Booster().serialize()),
    lambda b: pickle.dumps(b),
], ids=["n_trees", "predict_raw", "fit", "deserialize", "pickle"])
def test_an_object_never_initialised_is_refused(call):
    # Booster.__new__ without __init__ leaves no model behind the object.
    with pytest.raises(TypeError, match="never initialised"):
        call(nimbrel_core.Booster.__new__(nimbrel_core.Booster))
