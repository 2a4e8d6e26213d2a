"""Training, scoring and saving never crash, whatever parameter values and
data a caller passes: out-of-range and non-finite parameters, tiny data,
missing and infinite feature values, extreme magnitudes. Each call either
works or raises ValueError; a crash would take the test process down."""

import random

import numpy as np
import pytest

import nimbrel_core as nc

CHOICES = dict(
    n_estimators=[0, 1, 3, -5],
    learning_rate=[0.1, 0.0, -1.0, float("nan"), 1e300],
    max_depth=[0, 1, 3, -3, 50],
    max_bins=[-10, 0, 1, 2, 3, 64, 300, 65536],
    reg_lambda=[0.0, 1.0, -1.0, float("nan"), 1e-300, 1e300],
    min_samples=[-1, 0, 1, 10, 1000],
    n_screen=[-5, 0, 1, 2, 100],
    subsample=[1.0, 0.5, 0.0, -1.0, 1e-9, float("nan"), 2.0],
    colsample=[1.0, 0.5, 0.0, -1.0, float("nan"), 1e-9],
    seed=[0, 1, 2**32 - 1],
    objective=[0, 1, 2, 7, -1],
    fast_dir=[1, 2, 0],
    loss=[0, 1, 2, 3],
    alpha=[0.0, 0.5, 1.0],
    clip=[0, 1],
    max_lineage=[0, 0, 1, 3],
)


def random_case(seed):
    R = random.Random(seed)
    rng = np.random.default_rng(seed)
    kw = {k: R.choice(v) for k, v in CHOICES.items()}
    if kw["objective"] == 2:
        kw["max_lineage"] = 0
    n = R.choice([1, 2, 3, 10, 50])
    p = R.choice([1, 2, 4])
    X = rng.normal(size=(n, p)) * R.choice([1.0, 1e-300, 1e300])
    X[rng.random((n, p)) < R.choice([0.0, 0.3, 1.0])] = np.nan
    if R.random() < 0.3:
        X[rng.random((n, p)) < 0.2] = R.choice([np.inf, -np.inf])
    if kw["objective"] == 2:
        y = rng.integers(0, R.choice([1, 3]), size=n).astype(float)
    elif kw["objective"] == 0:
        y = rng.integers(0, 2, size=n).astype(float)
    else:
        y = rng.normal(size=n) * R.choice([1.0, 1e300])
    kw["monotone"] = R.choice([[], [R.choice([-1, 0, 1, 5]) for _ in range(p)]])
    kw["categorical"] = R.choice([[], [R.choice([0, 1]) for _ in range(p)]])
    fit_kw = {}
    if R.random() < 0.3:
        k = max(1, n // 2)
        fit_kw.update(X_val=X[:k], y_val=y[:k], es_patience=R.choice([0, 1, 3]))
    if R.random() < 0.3:
        fit_kw["sample_weight"] = rng.random(n) * R.choice([1.0, 0.0, -1.0])
    return kw, X, y, fit_kw


def rejected(kw):
    """Parameter combinations that fit refuses with ValueError."""
    return (not np.isfinite(kw["learning_rate"]) or not kw["reg_lambda"] >= 0.0
            or (kw["max_lineage"] >= 1 and any(kw["monotone"])))


@pytest.mark.parametrize("block", range(8))
def test_random_parameters_and_data_never_crash(block):
    for seed in range(block * 60, (block + 1) * 60):
        kw, X, y, fit_kw = random_case(seed)
        model = nc.Booster(**kw)
        if rejected(kw):
            with pytest.raises(ValueError):
                model.fit(X, y, **fit_kw)
            continue
        model.fit(X, y, **fit_kw)
        model.fit_more(X, y, 2)
        raw = model.predict_raw(X)
        proba = model.predict_proba(X)
        assert raw.shape[0] == proba.shape[0] == len(X)
        model.explain(X)
        model.feature_importances()
        model.interaction_importances()
        copy = nc.Booster()
        copy.deserialize(model.serialize())
        assert copy.serialize() == model.serialize()
