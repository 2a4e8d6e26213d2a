"""Cross-validation with fold assignment and out-of-fold target encoding.

A generated dataset has a high-cardinality categorical column whose
categories carry signal. The column is target-encoded out of fold (each row's
encoding comes only from rows of other folds), the folds are reused for
cross-validation, and the trained model's explanations show which columns
drove a few predictions.

Run with:  .venv/bin/python examples/cross_validate_with_encoding.py
"""

import numpy as np

import nimbrel_core as nc


def main():
    rng = np.random.default_rng(3)
    n, n_categories = 6000, 300
    codes = rng.integers(0, n_categories, size=n)
    category_effect = rng.normal(scale=1.0, size=n_categories)
    X_num = rng.normal(size=(n, 4))
    logit = category_effect[codes] + X_num[:, 0] - 0.7 * X_num[:, 1]
    y = (logit + rng.logistic(size=n) > 0).astype(float)

    folds = nc.make_folds(y, 5, 11, True)  # 5 folds, seed 11, stratified by label
    encoded, full_map, gmean = nc.te_fit_transform(codes, y, folds, n_categories, 5)
    X = np.column_stack([encoded, X_num])

    losses = []
    for k in range(5):
        train, test = folds != k, folds == k
        model = nc.Booster(n_estimators=80, learning_rate=0.1)
        model.fit(X[train], y[train])
        p = np.clip(model.predict_proba(X[test])[:, 1], 1e-12, 1 - 1e-12)
        losses.append(-np.mean(y[test] * np.log(p) + (1 - y[test]) * np.log(1 - p)))
    print("5-fold log loss: " + ", ".join(f"{v:.4f}" for v in losses) + f"  (mean {np.mean(losses):.4f})")

    # New rows use the full map; unseen or invalid codes fall back to the mean.
    new_codes = np.array([0, 5, n_categories + 10, -1])
    print("encodings of codes", new_codes.tolist(), "->",
          np.round(nc.te_transform(new_codes, full_map, gmean), 3).tolist())

    model = nc.Booster(n_estimators=80, learning_rate=0.1)
    model.fit(X, y)
    contributions = model.explain(X[:3])
    names = ["category (encoded)", "x0", "x1", "x2", "x3"]
    for i, row in enumerate(contributions):
        top = np.argsort(-np.abs(row))[:2]
        print(f"row {i}: raw score {model.predict_raw(X[i:i + 1])[0]:+.3f}; largest contributions: "
              + ", ".join(f"{names[j]} {row[j]:+.3f}" for j in top))


if __name__ == "__main__":
    main()
