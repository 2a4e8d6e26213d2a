"""scikit-learn estimators: conventions, labels, explanations, persistence through pickle/joblib."""

import copy
import pickle
import warnings

import joblib
import numpy as np
import pytest
from _package_helpers import mixed_frame
from sklearn.base import clone
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

from nimbrel import NimbrelClassifier, NimbrelRegressor

# Histogram bins come from the rows' value quantiles and `min_samples` counts
# rows, so weighting a row by 2 is not the same as repeating it.
_WEIGHT_REASON = "bins and min_samples count rows, so an integer weight differs from repeating a row"
_EXPECTED_FAILURES = {"check_sample_weight_equivalence_on_dense_data": _WEIGHT_REASON}


@parametrize_with_checks(
    [NimbrelClassifier(n_estimators=15), NimbrelRegressor(n_estimators=15),
     NimbrelRegressor(n_estimators=15, standardize=True)],
    expected_failed_checks=lambda est: _EXPECTED_FAILURES,
)
def test_sklearn_conventions(estimator, check):
    check(estimator)


def test_pipeline_grid_search_and_cross_validation():
    frame, targets = mixed_frame()
    X = frame[["a", "b", "c"]].to_numpy()
    y = targets["binary"]
    pipe = make_pipeline(StandardScaler(), NimbrelClassifier(n_estimators=10))
    grid = GridSearchCV(pipe, {"nimbrelclassifier__max_depth": [2, 3]}, cv=3).fit(X, y)
    assert grid.best_params_["nimbrelclassifier__max_depth"] in (2, 3)
    assert grid.score(X, y) > 0.7
    scores = cross_val_score(NimbrelRegressor(n_estimators=10), X, targets["regression"], cv=3)
    assert scores.shape == (3,) and np.all(scores > 0.3)


@pytest.mark.parametrize("target", ["binary", "multiclass"])
def test_any_labels_give_classes_and_predictions(target):
    frame, targets = mixed_frame()
    y = targets[target]
    model = NimbrelClassifier(n_estimators=20).fit(frame, y)
    np.testing.assert_array_equal(model.classes_, np.unique(y))
    proba = model.predict_proba(frame)
    assert proba.shape == (len(y), len(model.classes_))
    np.testing.assert_array_equal(model.predict(frame), model.classes_[proba.argmax(axis=1)])
    assert set(model.predict(frame)) <= set(y)
    assert model.score(frame, y) > 0.8


def test_eval_set_early_stopping_and_callbacks():
    frame, targets = mixed_frame(n=400)
    y = targets["binary"]
    seen = []
    model = NimbrelClassifier(n_estimators=300, learning_rate=0.3).fit(
        frame[:300], y[:300], eval_set=[(frame[300:], y[300:])], early_stopping_rounds=5,
        callbacks=[lambda r, loss: seen.append((r, loss))])
    assert [r for r, _ in seen] == list(range(len(seen)))
    assert all(isinstance(loss, float) for _, loss in seen)
    assert model.best_iteration_ is not None and model.n_iter_ == model.best_iteration_ + 1
    assert model.n_iter_ < len(seen) < 300
    # The callback only watches: the same fit without it builds the same model.
    quiet = NimbrelClassifier(n_estimators=300, learning_rate=0.3).fit(
        frame[:300], y[:300], eval_set=(frame[300:], y[300:]), early_stopping_rounds=5)
    assert quiet.booster_.serialize() == model.booster_.serialize()


def test_thread_limit_does_not_change_the_model():
    frame, targets = mixed_frame()
    one = NimbrelRegressor(n_estimators=15, n_jobs=1).fit(frame, targets["regression"])
    default = NimbrelRegressor(n_estimators=15).fit(frame, targets["regression"])
    assert one.booster_.serialize() == default.booster_.serialize()


@pytest.mark.parametrize("estimator, target", [
    (NimbrelClassifier(n_estimators=15), "binary"),
    (NimbrelRegressor(n_estimators=15, loss="huber"), "regression"),
])
def test_explain_rows_add_up_to_the_raw_score(estimator, target):
    frame, targets = mixed_frame()
    model = estimator.fit(frame, targets[target])
    contributions = model.explain(frame)
    assert contributions.shape == (len(frame), frame.shape[1] + 1)
    np.testing.assert_allclose(contributions.sum(axis=1), model.predict_raw(frame), rtol=0, atol=1e-12)
    assert np.any(contributions[:, :-1] != 0)


@pytest.mark.parametrize("estimator, target, match", [
    (NimbrelClassifier(n_estimators=5), "multiclass", "multiclass"),
    (NimbrelRegressor(n_estimators=5, max_lineage=2), "regression", "lineage"),
])
def test_explain_refuses_models_without_attribution(estimator, target, match):
    frame, targets = mixed_frame()
    model = estimator.fit(frame, targets[target])
    with pytest.raises(ValueError, match=match):
        model.explain(frame)


@pytest.mark.parametrize("call", [
    lambda m, X: m.explain(X),
    lambda m, X: m.feature_importances_,
    lambda m, X: m.save_model("unused.nimbrel"),
])
def test_unfitted_model_raises_not_fitted(call):
    with pytest.raises(NotFittedError):
        call(NimbrelClassifier(), np.zeros((2, 2)))


@pytest.mark.parametrize("params, match", [
    ({"n_estimators": 2.5}, "n_estimators: expected an integer"),
    ({"loss": "absolute"}, "loss: expected one of"),
    ({"seed": -1}, "seed: expected an integer in"),
    ({"monotone": [1]}, r"monotone: expected one entry per feature \(4\)"),
    ({"categorical": ["nope"]}, "no column named 'nope'"),
    ({"n_jobs": 0}, "n_jobs"),
    # Values the core would read as their nearest meaningful one.
    ({"n_estimators": 0}, r"n_estimators: expected an integer in \[1, "),
    ({"max_depth": 0}, r"max_depth: expected an integer in \[1, "),
    ({"max_bins": 1}, r"max_bins: expected an integer in \[2, 65536\]"),
    ({"max_bins": 70000}, r"max_bins: expected an integer in \[2, 65536\]"),
    ({"min_samples": -1}, r"min_samples: expected an integer in \[1, "),
    ({"n_screen": -2}, r"n_screen: expected an integer in \[-1, "),
    ({"fast_dir": 3}, r"fast_dir: expected an integer in \[1, 2\]"),
    ({"max_lineage": -1}, r"max_lineage: expected an integer in \[0, "),
    ({"learning_rate": 0.0}, r"learning_rate: expected a finite number in \(0, inf\)"),
    ({"learning_rate": float("nan")}, "learning_rate: expected a finite number"),
    ({"reg_lambda": float("inf")}, r"reg_lambda: expected a finite number in \[0, inf\)"),
    ({"subsample": 0.0}, r"subsample: expected a finite number in \(0, 1\]"),
    ({"colsample": 1.5}, r"colsample: expected a finite number in \(0, 1\]"),
    ({"alpha": -0.1}, r"alpha: expected a finite number in \[0, 1\]"),
    ({"standardize": "yes"}, "standardize: expected True or False"),
    ({"categorical": True}, "categorical: expected None, a column name"),
])
def test_bad_parameters_give_short_errors(params, match):
    frame, targets = mixed_frame(n=60)
    with pytest.raises(ValueError, match=match) as info:
        NimbrelRegressor(**params).fit(frame, targets["regression"])
    assert len(str(info.value)) < 200


def _raise_in_first_round(round_, val_loss):
    raise RuntimeError("stop")


@pytest.mark.parametrize("refit, error", [
    (lambda m, frame, y: m.set_params(max_bins=1).fit(frame.iloc[:, :3], y), ValueError),
    (lambda m, frame, y: m.fit(frame.iloc[:, :3], np.full(len(y), np.nan)), ValueError),
    (lambda m, frame, y: m.fit(frame.iloc[:, :3], y, callbacks=[_raise_in_first_round]), RuntimeError),
])
def test_failed_fit_keeps_the_fitted_model(refit, error):
    # Checking the new data records its columns first; a fit that then
    # fails must not leave them describing a model that was never made.
    frame, targets = mixed_frame(n=80)
    model = NimbrelRegressor(n_estimators=5).fit(frame, targets["regression"])
    before = model.predict(frame)
    with pytest.raises(error):
        refit(model, frame, targets["regression"])
    assert model.n_features_in_ == frame.shape[1]
    assert list(model.feature_names_in_) == list(frame.columns)
    np.testing.assert_array_equal(model.predict(frame), before)
    fresh = NimbrelRegressor(n_estimators=5)
    with pytest.raises(error):
        refit(fresh, frame, targets["regression"])
    assert not hasattr(fresh, "n_features_in_")


def test_copies_predict_like_the_original(tmp_path):
    frame, targets = mixed_frame()
    model = NimbrelClassifier(n_estimators=15).fit(frame, targets["binary"])
    joblib.dump(model, tmp_path / "model.joblib")
    copies = [pickle.loads(pickle.dumps(model)), copy.deepcopy(model), joblib.load(tmp_path / "model.joblib")]
    for other in copies:
        np.testing.assert_array_equal(other.predict_proba(frame), model.predict_proba(frame))
        np.testing.assert_array_equal(other.explain(frame), model.explain(frame))
        assert other.booster_.serialize() == model.booster_.serialize()
    # A clone is unfitted and refits to the same model.
    refit = clone(model).fit(frame, targets["binary"])
    assert refit.booster_.serialize() == model.booster_.serialize()
    # The core object pickles on its own as well, including what serialize leaves out.
    booster = pickle.loads(pickle.dumps(model.booster_))
    assert booster.serialize() == model.booster_.serialize()
    assert booster.best_iteration() == model.booster_.best_iteration()


@pytest.mark.parametrize("top", [0, -3])
def test_charts_need_a_positive_bar_count(top):
    from nimbrel.plotting import plot_explanation, plot_importance

    frame, targets = mixed_frame(n=60)
    model = NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"])
    with pytest.raises(ValueError, match="top: expected an integer in"):
        plot_importance(model, top=top)
    with pytest.raises(ValueError, match="top: expected an integer in"):
        plot_explanation(model, frame, top=top)


@pytest.mark.parametrize("n_features, params, warns", [
    (150, {}, True),                    # 11,175 pairs at every node
    (150, {"n_screen": 16}, False),
    (150, {"fast_dir": 2}, False),
    (150, {"colsample": 0.5}, False),   # 75 candidates: 2,775 pairs
    (150, {"max_lineage": 1}, False),
    (100, {}, False),
])
def test_warns_when_every_node_searches_very_many_pairs(n_features, params, warns):
    rng = np.random.default_rng(0)
    X, y = rng.normal(size=(40, n_features)), rng.normal(size=40)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        NimbrelRegressor(n_estimators=1, **params).fit(X, y)
    ours = [w for w in caught if "feature pairs" in str(w.message) and "n_screen=16" in str(w.message)]
    assert bool(ours) == warns, [str(w.message) for w in caught]
    assert all(w.filename == __file__ for w in ours)  # points at the caller's fit


def _mixed_units(n=600, seed=0):
    """Three unit-scale columns with the target along the first two; the first is then shrunk to 1/100."""
    rng = np.random.default_rng(seed)
    Z = rng.normal(size=(n, 3))
    X = Z.copy()
    X[:, 0] *= 0.01
    return X, Z[:, 0] + Z[:, 1]


@pytest.mark.parametrize("first, params, warns", [
    (lambda x: x, {}, True),                        # 1/100 of the other columns' units
    (lambda x: x * 100, {}, False),                 # the same units as the others
    (lambda x: x, {"standardize": True}, False),
    (lambda x: x, {"reg_lambda": 0.0}, False),      # no penalty
    (lambda x: x, {"n_screen": 0}, False),          # no pair splits
    (lambda x: x, {"max_lineage": 1}, True),        # every split a pair split
    (lambda x: x, {"categorical": [1, 0, 0]}, False),
    (lambda x: (x > 0) * 0.01, {}, False),          # a flag: its spread is not about units
    (lambda x: np.floor(np.abs(x) * 100) * (np.abs(x) > 0.018), {}, False),  # a rare count, mostly 0
    (lambda x: x * 1e-170, {}, True),               # units so small that squares underflow
])
def test_warns_about_columns_in_small_units(first, params, warns):
    X, y = _mixed_units()
    X[:, 0] = first(X[:, 0])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        NimbrelRegressor(n_estimators=1, **params).fit(X, y)
    ours = [w for w in caught if "vary little" in str(w.message) or "varies little" in str(w.message)]
    assert bool(ours) == warns, [str(w.message) for w in caught]
    assert all(w.filename == __file__ and "column 0 varies" in str(w.message) for w in ours)


@pytest.mark.parametrize("scale, warns", [(0.05, False), (0.001, True)])
def test_columns_in_one_common_unit_warn_only_when_tiny(scale, warns):
    X, y = _mixed_units()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        NimbrelClassifier(n_estimators=1).fit(X * scale / X.std(axis=0), y > 0)
    assert any("columns 0, 1, 2 vary little" in str(w.message) for w in caught) == warns


def test_standardize_brings_a_column_in_small_units_back():
    X, y = _mixed_units(n=2000)
    X_test, y_test = _mixed_units(n=2000, seed=1)
    with pytest.warns(UserWarning, match="column 0 varies little"):
        plain = NimbrelRegressor(n_estimators=30).fit(X, y)
    scaled = NimbrelRegressor(n_estimators=30, standardize=True).fit(X, y)
    error = {name: np.mean((m.predict(X_test) - y_test) ** 2) for name, m in [("plain", plain), ("scaled", scaled)]}
    assert error["scaled"] < 0.5 * error["plain"], error


@pytest.mark.parametrize("units", [1e-170, 1e160])
def test_standardize_handles_columns_in_extreme_units(units):
    X, y = _mixed_units(n=1000)
    X[:, 0] *= 100 * units  # squares of such values leave the float range
    X_test, y_test = _mixed_units(n=1000, seed=1)
    X_test[:, 0] *= 100 * units
    model = NimbrelRegressor(n_estimators=30, standardize=True).fit(X, y)
    assert 0.5 * units < model.feature_scales_[0] < 2 * units

    def error(m, scale=1.0):
        return np.mean((m.predict(X_test / scale) - y_test) ** 2)

    in_own_units = NimbrelRegressor(n_estimators=30, standardize=True).fit(X / [units, 1, 1], y)
    assert error(model) < 1.5 * error(in_own_units, [units, 1, 1])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert error(model) < 0.5 * error(NimbrelRegressor(n_estimators=30).fit(X, y))


def test_standardize_trains_the_core_on_standardised_columns():
    frame, targets = mixed_frame()
    frame["a"] *= 1000.0
    frame["constant"] = 3.0
    y = targets["regression"]
    params = dict(n_estimators=10)
    fit_args = dict(eval_set=(frame[200:], y[200:]), early_stopping_rounds=3)
    model = NimbrelRegressor(standardize=True, **params).fit(frame[:200], y[:200], **fit_args)

    # Offsets and scales: mean and deviation of the finite values, summed in row order.
    b = frame["b"].to_numpy()[:200]
    b = b[np.isfinite(b)]
    total = 0.0
    for v in b:
        total += v
    assert model.feature_means_[1] == total / len(b)
    np.testing.assert_allclose(model.feature_scales_[1], b.std(), rtol=1e-12)
    # The category and the constant column stay as they are.
    assert (model.feature_means_[3], model.feature_scales_[3]) == (0.0, 1.0)
    assert (model.feature_means_[4], model.feature_scales_[4]) == (0.0, 1.0)

    by_hand = frame.copy()
    for j in (0, 1, 2):
        column = by_hand.columns[j]
        by_hand[column] = (by_hand[column] - model.feature_means_[j]) / model.feature_scales_[j]
    plain = NimbrelRegressor(**params).fit(by_hand[:200], y[:200], eval_set=(by_hand[200:], y[200:]),
                                           early_stopping_rounds=3)
    assert model.booster_.serialize() == plain.booster_.serialize()
    assert model.best_iteration_ == plain.best_iteration_
    np.testing.assert_array_equal(model.predict(frame), plain.predict(by_hand))
    np.testing.assert_array_equal(model.explain(frame), plain.explain(by_hand))


def test_standardize_leaves_the_callers_arrays_alone():
    X, y = _mixed_units()
    before = X.copy()
    model = NimbrelRegressor(n_estimators=3, standardize=True).fit(X, y, eval_set=(X, y), early_stopping_rounds=2)
    model.predict(X)
    model.explain(X)
    np.testing.assert_array_equal(X, before)
    assert not np.allclose(model.feature_scales_, 1.0)


@pytest.mark.parametrize("categorical", ["colour", ["colour"], np.array([False, False, False, True]), [0, 0, 0, 1]])
def test_forms_of_the_categorical_parameter(categorical):
    frame, targets = mixed_frame(n=120)
    frame = frame.assign(colour=frame["colour"].cat.codes)
    expected = NimbrelRegressor(n_estimators=5, categorical=[0, 0, 0, 1]).fit(frame, targets["regression"])
    model = NimbrelRegressor(n_estimators=5, categorical=categorical).fit(frame, targets["regression"])
    assert model.booster_.serialize() == expected.booster_.serialize()
    none = NimbrelRegressor(n_estimators=5, categorical=[]).fit(frame, targets["regression"])
    assert none._core_params_used["categorical"] == []


@pytest.mark.parametrize("y_scale, weight, match", [
    (1e306, None, r"y \(\|values\| up to [0-9.]+e\+306\): too large"),
    (1.0, 1e300, r"sample_weight \(up to 1e\+300\)"),
])
def test_targets_and_weights_too_large_for_the_sums_are_refused(y_scale, weight, match):
    X, y = _mixed_units(n=100)
    X[:, 0] *= 100  # all columns in one unit
    w = None if weight is None else np.full(100, weight)
    with pytest.raises(ValueError, match=match):
        NimbrelRegressor(n_estimators=2).fit(X, y * y_scale, sample_weight=w)
    with pytest.raises(ValueError, match=r"y_val \(\|values\| up to"):
        NimbrelRegressor(n_estimators=2).fit(X, y, eval_set=(X, y * 1e306), early_stopping_rounds=2)
    assert np.isfinite(NimbrelRegressor(n_estimators=2).fit(X, y * 1e140).predict(X)).all()


def test_estimators_pickled_before_standardize_existed_still_work(tmp_path):
    frame, targets = mixed_frame(n=80)
    model = NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"])
    old = copy.deepcopy(model)
    for name in ("standardize", "feature_means_", "feature_scales_"):
        del old.__dict__[name]
    old = pickle.loads(pickle.dumps(old))
    assert old.get_params()["standardize"] is False
    np.testing.assert_array_equal(old.predict(frame), model.predict(frame))
    old.save_model(tmp_path / "old.nimbrel")
    assert clone(old).get_params() == model.get_params()
