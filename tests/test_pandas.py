"""pandas input: category columns, unknown categories, refused column types, feature names."""

import numpy as np
import pandas as pd
import pytest
from _package_helpers import mixed_frame

from nimbrel import NimbrelClassifier, NimbrelRegressor


def test_category_columns_round_trip_with_an_unseen_category():
    frame, targets = mixed_frame()
    model = NimbrelRegressor(n_estimators=20).fit(frame, targets["regression"])
    assert model.categories_ == {3: ["blue", "green", "red"]}
    assert model._core_params_used["categorical"] == [0, 0, 0, 1]
    np.testing.assert_array_equal(model.feature_names_in_, ["a", "b", "c", "colour"])

    rows = frame.iloc[:4].copy()
    # Category order and dtype differ from training; values are matched by name.
    rows["colour"] = pd.Categorical(["green", "purple", "red", None], categories=["red", "purple", "green"])
    as_text = rows.astype({"colour": object})
    missing = rows.assign(colour=pd.Categorical([None] * 4, categories=["blue", "green", "red"]))
    expected = frame.iloc[:4].assign(colour=pd.Categorical(["green", None, "red", None],
                                                            categories=["blue", "green", "red"]))
    pred = model.predict(rows)
    np.testing.assert_array_equal(pred, model.predict(expected))
    np.testing.assert_array_equal(pred, model.predict(as_text))
    # The unseen category predicts exactly as a missing value.
    assert pred[1] == model.predict(missing)[1]
    # A category column gets its own bins: the model uses it.
    assert model.feature_importances_[3] > 0


def test_numeric_nullable_and_boolean_columns_are_read_as_numbers():
    frame, targets = mixed_frame()
    frame = frame.drop(columns="colour")
    odd = frame.assign(a=frame["a"].astype("Float64"), c=(frame["c"] > 0))
    plain = frame.assign(c=(frame["c"] > 0).astype(float))
    model = NimbrelClassifier(n_estimators=10).fit(plain, targets["binary"])
    np.testing.assert_array_equal(model.predict_proba(odd), model.predict_proba(plain))


@pytest.mark.parametrize("values", [["x", "y"] * 30, pd.date_range("2024-01-01", periods=60)])
def test_text_and_other_columns_are_refused_by_name(values):
    frame, targets = mixed_frame(n=60)
    frame["text"] = values
    with pytest.raises(ValueError, match=r"column 'text' has dtype .*astype\(\"category\"\)") as info:
        NimbrelClassifier(n_estimators=5).fit(frame, targets["binary"])
    assert len(str(info.value)) < 250


def test_feature_names_are_checked_at_prediction():
    frame, targets = mixed_frame(n=80)
    model = NimbrelRegressor(n_estimators=5).fit(frame, targets["regression"])
    with pytest.raises(ValueError, match="Feature names must be in the same order"):
        model.predict(frame[frame.columns[::-1]])
    # An array would pass category values straight through as the model's codes.
    with pytest.raises(ValueError, match=r"X: expected a DataFrame, got ndarray.*category columns \('colour'\)"):
        model.predict(frame.assign(colour=frame["colour"].cat.codes).to_numpy(dtype=float))
    with pytest.raises(ValueError, match="X: expected a DataFrame"):
        NimbrelRegressor(n_estimators=5).fit(frame, targets["regression"], early_stopping_rounds=2,
                                             eval_set=(frame.assign(colour=0).to_numpy(dtype=float),
                                                       targets["regression"]))
    numeric = NimbrelRegressor(n_estimators=5).fit(frame.drop(columns="colour"), targets["regression"])
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        numeric.predict(frame.drop(columns="colour").to_numpy(dtype=float))


def test_a_category_without_training_rows_predicts_like_an_unknown_one():
    frame, targets = mixed_frame()
    frame["colour"] = frame["colour"].cat.add_categories(["amber"]).cat.reorder_categories(
        ["amber", "blue", "green", "red"])
    model = NimbrelRegressor(n_estimators=20).fit(frame, targets["regression"])
    assert model.categories_ == {3: ["blue", "green", "red"]}  # the same codes as without "amber"
    plain = NimbrelRegressor(n_estimators=20).fit(frame.assign(colour=frame["colour"].cat.remove_unused_categories()),
                                                  targets["regression"])
    assert model.booster_.serialize() == plain.booster_.serialize()
    rows = frame.iloc[[0, 0, 0]].copy()
    rows["colour"] = pd.Categorical(["amber", None, "purple"], categories=["amber", "blue", "green", "purple", "red"])
    pred = model.predict(rows)
    assert pred[0] == pred[1] == pred[2]


@pytest.mark.parametrize("predict_as, match", [
    (lambda c: pd.Categorical(c), None),                                  # category of the same numbers
    (lambda c: pd.Categorical(np.where(c > 0, "up", "down")), "category column of non-numbers"),
])
def test_a_numeric_column_given_as_a_category_column(predict_as, match):
    frame, targets = mixed_frame()
    frame = frame.drop(columns="colour").assign(c=np.round(frame["c"], 1))
    model = NimbrelRegressor(n_estimators=10).fit(frame, targets["regression"])
    rows = frame.assign(c=predict_as(frame["c"].to_numpy()))
    if match is None:
        np.testing.assert_array_equal(model.predict(rows), model.predict(frame))
    else:
        with pytest.raises(ValueError, match=match):
            model.predict(rows)


def test_complex_columns_are_refused():
    frame, targets = mixed_frame(n=60)
    with pytest.raises(ValueError, match="column 'a': complex values are not supported"):
        NimbrelRegressor(n_estimators=2).fit(frame.assign(a=frame["a"] + 1j), targets["regression"])
