"""Test metrics, computed the same way for every library from its
predictions (probabilities for classification, values for regression).
Lower is better for all of them."""

import numpy as np

_EPS = 1e-15


def log_loss(y, proba):
    """Binary log loss of the positive-class probabilities `proba`."""
    q = np.clip(np.asarray(proba, dtype=np.float64).reshape(-1), _EPS, 1 - _EPS)
    return float(-np.mean(y * np.log(q) + (1 - y) * np.log(1 - q)))


def multi_log_loss(y, proba):
    """Multiclass log loss of an (n, K) probability matrix."""
    P = np.asarray(proba, dtype=np.float64).reshape(len(y), -1)
    picked = P[np.arange(len(y)), y.astype(np.int64)]
    return float(-np.mean(np.log(np.clip(picked, _EPS, 1.0))))


def rmse(y, pred):
    """Root mean squared error."""
    return float(np.sqrt(np.mean((y - np.asarray(pred).reshape(-1)) ** 2)))


def mae(y, pred):
    """Mean absolute error."""
    return float(np.mean(np.abs(y - np.asarray(pred).reshape(-1))))


def pinball(y, pred, alpha):
    """Mean pinball (quantile) loss at level `alpha`."""
    r = y - np.asarray(pred).reshape(-1)
    return float(np.mean(np.maximum(alpha * r, (alpha - 1) * r)))


def metric_name(ds):
    """Name of the test metric reported for data set `ds`."""
    if ds.task == "binary":
        return "log loss"
    if ds.task == "multiclass":
        return "mlog loss"
    return {"squared": "RMSE", "huber": "MAE", "quantile": f"pinball@{ds.alpha:g}"}[ds.loss]


def score(ds, pred):
    """Test metric of predictions `pred` for the test rows of `ds`."""
    y = ds.y_test
    if ds.task == "binary":
        return log_loss(y, pred)
    if ds.task == "multiclass":
        return multi_log_loss(y, pred)
    if ds.loss == "huber":
        return mae(y, pred)
    if ds.loss == "quantile":
        return pinball(y, pred, ds.alpha)
    return rmse(y, pred)
