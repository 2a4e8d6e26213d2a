"""Train and evaluate models on a generated dataset.

The data has a decision boundary along a rotated direction (a weighted sum of
two features) plus noise, a few missing values and irrelevant columns: the
kind of signal that oblique pair splits capture with few trees. The script
trains a binary classifier, a regressor and a multiclass model, evaluates
them on a held-out split, saves and reloads one model as bytes, and prints
the results.
"""

import time

import numpy as np

import nimbrel_core as nc


def make_data(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    signal = 1.5 * X[:, 0] - 1.0 * X[:, 1] + 0.5 * X[:, 2] * X[:, 3]
    X[rng.random((n, p)) < 0.02] = np.nan  # sprinkle missing values
    return X, signal, rng


def split(X, y, frac=0.75):
    k = int(len(y) * frac)
    return X[:k], y[:k], X[k:], y[k:]


def log_loss(y, p):
    p = np.clip(p, 1e-12, 1 - 1e-12)
    return float(-np.mean(y * np.log(p) + (1 - y) * np.log(1 - p)))


def timed_fit(model, *args, **kwargs):
    t0 = time.perf_counter()
    model.fit(*args, **kwargs)
    return time.perf_counter() - t0


def main():
    X, signal, rng = make_data(n=12000, p=10, seed=7)

    # Binary classification, with early stopping on a validation slice.
    y = (signal + 0.5 * rng.normal(size=len(signal)) > 0).astype(float)
    Xtr, ytr, Xte, yte = split(X, y)
    Xfit, yfit, Xval, yval = split(Xtr, ytr, 0.85)
    print("binary classification (9000 train rows, 3000 test rows, 10 features)")
    for name, params in [
        ("single-feature splits only", dict(n_screen=0)),
        ("pair splits (default)", dict()),
        ("lineage builder", dict(max_lineage=2)),
    ]:
        model = nc.Booster(n_estimators=200, learning_rate=0.1, **params)
        secs = timed_fit(model, Xfit, yfit, X_val=Xval, y_val=yval, es_patience=10)
        proba = model.predict_proba(Xte)[:, 1]
        acc = float(np.mean((proba > 0.5) == yte))
        print(f"  {name:28s} accuracy {acc:.4f}  log loss {log_loss(yte, proba):.4f}  "
              f"trees {model.n_trees():3d}  fit {secs:.2f}s")

    # Model bytes: a reloaded model predicts exactly as the saved one.
    blob = model.serialize()
    restored = nc.Booster()
    restored.deserialize(blob)
    same = np.array_equal(restored.predict_proba(Xte), model.predict_proba(Xte))
    print(f"  saved model: {len(blob)} bytes, reloaded predictions identical: {same}")

    # Regression with squared error and with the Huber loss.
    yr = signal + 0.3 * rng.normal(size=len(signal))
    Xtr, ytr, Xte, yte = split(X, yr)
    print("regression")
    for name, params in [("squared error", dict(loss=0)), ("huber", dict(loss=1, alpha=0.9))]:
        model = nc.Booster(n_estimators=100, learning_rate=0.15, objective=1, **params)
        secs = timed_fit(model, Xtr, ytr)
        rmse = float(np.sqrt(np.mean((model.predict_raw(Xte) - yte) ** 2)))
        print(f"  {name:28s} RMSE {rmse:.4f}  (target std {yte.std():.4f})  fit {secs:.2f}s")

    # Multiclass: three classes cut from the same signal.
    yc = np.digitize(signal, [-1.0, 1.0]).astype(float)
    Xtr, ytr, Xte, yte = split(X, yc)
    model = nc.Booster(n_estimators=60, learning_rate=0.15, objective=2)
    secs = timed_fit(model, Xtr, ytr)
    acc = float(np.mean(model.predict_proba(Xte).argmax(axis=1) == yte))
    print("multiclass (3 classes)")
    print(f"  {'pair splits (default)':28s} accuracy {acc:.4f}  fit {secs:.2f}s")

    importances = model.feature_importances()
    top = np.argsort(importances)[::-1][:4]
    print("most important features of the multiclass model:",
          ", ".join(f"x{j} ({importances[j]:.2f})" for j in top))


if __name__ == "__main__":
    main()
