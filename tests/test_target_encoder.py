"""TargetEncoder: out-of-fold encodings from the core functions, unseen categories, pipelines."""

import numpy as np
import pandas as pd
import pytest
from sklearn.compose import make_column_transformer
from sklearn.pipeline import make_pipeline

import nimbrel_core
from nimbrel import NimbrelClassifier, TargetEncoder


def test_encodings_match_the_core_functions():
    rng = np.random.default_rng(0)
    codes = rng.integers(10, 20, size=300)  # integer values, not 0-based
    y = (rng.random(300) < (codes - 10) / 10).astype(float)
    encoder = TargetEncoder(n_folds=4, seed=3)
    encoded = encoder.fit_transform(codes[:, None], y)

    folds = nimbrel_core.make_folds(y, 4, 3, True)
    expected, full_map, gmean = nimbrel_core.te_fit_transform(codes - 10, y, folds, 10, 4)
    np.testing.assert_array_equal(encoded[:, 0], expected)
    np.testing.assert_array_equal(encoder.encodings_[0], full_map)
    # New rows use the full map; unseen and missing values get the overall mean.
    new = encoder.transform(np.array([[12.0], [99.0], [np.nan]]))[:, 0]
    np.testing.assert_array_equal(new, [full_map[2], gmean, gmean])


def test_category_columns_and_string_binary_target():
    frame = pd.DataFrame({"shop": pd.Categorical(["a", "b", "c", "a"] * 25)})
    y = np.array(["no", "yes", "no", "yes"] * 25)
    encoder = TargetEncoder(n_folds=5).fit(frame, y)
    out = encoder.transform(pd.DataFrame({"shop": pd.Categorical(["c", "b", "z"])}))[:, 0]
    assert out[0] < 0.2 and out[1] > 0.8
    assert out[2] == pytest.approx(0.5)
    np.testing.assert_array_equal(encoder.get_feature_names_out(), ["shop"])


@pytest.mark.parametrize("X, match", [
    (np.array([[0.5], [1.0]] * 10), "non-integer"),
    (pd.DataFrame({"s": ["x", "y"] * 10}), r"column 's'.*astype\(\"category\"\)"),
])
def test_non_category_columns_are_refused(X, match):
    with pytest.raises(ValueError, match=match):
        TargetEncoder().fit(X, np.arange(20) % 2)


def _two_categories(n=200):
    rng = np.random.default_rng(4)
    second = rng.random(n) < 0.5
    return second, np.where(second, 3.0, 1.0) + rng.normal(scale=0.1, size=n)


@pytest.mark.parametrize("column", [
    lambda second: pd.Series(second),                                   # bool
    lambda second: pd.Series(second, dtype="boolean").mask(np.arange(len(second)) % 9 == 0),
    lambda second: pd.Series(np.where(second, 2**62 + 2, 2**62)),        # identifiers beyond 2**53
    lambda second: pd.Series(np.where(second, np.uint64(2**64 - 1), np.uint64(2**63))),
    lambda second: pd.Series(np.where(second, 2**62 + 2, 2**62), dtype="Int64").mask(np.arange(len(second)) % 9 == 0),
    lambda second: np.where(second, 2**62 + 2, 2**62)[:, None],
    lambda second: pd.Series(np.where(second, np.uint64(2**64 - 1), np.uint64(2**64 - 2)),
                             dtype="UInt64").mask(np.arange(len(second)) % 9 == 0),
])
def test_integer_and_boolean_columns_are_matched_by_their_exact_values(column):
    second, y = _two_categories()
    values = column(second)
    X = pd.DataFrame({"k": values}) if isinstance(values, pd.Series) else values
    missing = pd.isna(values).to_numpy() if isinstance(values, pd.Series) else np.zeros(len(y), dtype=bool)
    codes = np.where(missing, np.nan, second.astype(float))[:, None]  # the same categories as codes 0 and 1
    encoder = TargetEncoder()
    np.testing.assert_array_equal(encoder.fit_transform(X, y), TargetEncoder().fit_transform(codes, y))
    np.testing.assert_array_equal(encoder.transform(X), TargetEncoder().fit(codes, y).transform(codes))
    assert len(encoder.categories_[0]) == 2
    assert abs(encoder.transform(X)[second & ~missing].mean() - 3.0) < 0.1


def test_text_read_back_matches_a_category_column_of_text():
    codes = np.random.default_rng(0).integers(0, 6, 400)
    y = codes * 0.5
    encoder = TargetEncoder().fit(pd.DataFrame({"a": pd.Categorical(codes.astype(str))}), y)
    as_text = encoder.transform(pd.DataFrame({"a": codes.astype(str)}))
    np.testing.assert_array_equal(as_text, encoder.transform(pd.DataFrame({"a": pd.Categorical(codes.astype(str))})))


def test_the_target_is_required():
    with pytest.raises(ValueError, match="y: the target is required"):
        TargetEncoder().fit(np.array([[0], [1]]), None)


def test_in_a_pipeline_with_a_classifier():
    rng = np.random.default_rng(1)
    n = 300
    frame = pd.DataFrame({"code": rng.integers(0, 40, size=n), "x": rng.normal(size=n)})
    effect = rng.normal(size=40)
    y = (effect[frame["code"]] + frame["x"] > 0).astype(int)
    pipe = make_pipeline(make_column_transformer((TargetEncoder(), ["code"]), remainder="passthrough"),
                         NimbrelClassifier(n_estimators=20))
    assert pipe.fit(frame, y).score(frame, y) > 0.8


@pytest.mark.parametrize("y_second, n_folds", [
    (np.full(6, np.nan), 2),    # a bad target, checked after the columns
    (np.arange(6.0), 1),        # a bad fold count, checked last
])
def test_failed_fit_keeps_the_fitted_encoding(y_second, n_folds):
    first = pd.DataFrame({"a": [0, 1, 2, 0, 1, 2], "b": [1, 1, 2, 2, 3, 3]})
    encoder = TargetEncoder(n_folds=2).fit(first, np.arange(6.0))
    before = encoder.transform(first)
    encoder.set_params(n_folds=n_folds)
    with pytest.raises(ValueError):
        encoder.fit(pd.DataFrame({"c": [5, 6, 5, 6, 5, 6]}), y_second)
    assert list(encoder.feature_names_in_) == ["a", "b"]
    np.testing.assert_array_equal(encoder.transform(first), before)


@pytest.mark.parametrize("params, match", [
    ({"n_folds": 1}, r"n_folds: expected an integer in \[2, "),
    ({"seed": -1}, r"seed: expected an integer in \[0, 4294967295\]"),
    ({"seed": 2**40}, r"seed: expected an integer in \[0, 4294967295\]"),
    ({"seed": 1.5}, "seed: expected an integer, got 1.5"),
    ({"stratified": "yes"}, 'stratified: expected True, False or "auto"'),
])
def test_bad_parameters_give_short_errors(params, match):
    with pytest.raises(ValueError, match=match):
        TargetEncoder(**params).fit(np.array([[0], [1], [0], [1]]), np.arange(4.0))
