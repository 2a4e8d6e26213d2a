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
    with pytest.warns(UserWarning, match="X does not have valid feature names"):
        model.predict(frame.drop(columns="colour").assign(colour=0).to_numpy(dtype=float))
