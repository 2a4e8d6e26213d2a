"""Training and prediction benchmark on generated data.

Times `fit` and `predict_raw` of nimbrel_core with the default (histogram)
builder and with the lineage builder, on a binary and a regression problem,
and compares with LightGBM at similar settings when it is installed.

    .venv/bin/python bench/bench_train.py                 # n = 20000, p = 20
    .venv/bin/python bench/bench_train.py --n 100000 --repeat 3
    .venv/bin/python bench/bench_train.py --no-lightgbm

Not a test: it asserts nothing and prints one table.
"""

import argparse
import os
import time

import numpy as np

import nimbrel_core


def make_data(task, n, p, seed, missing):
    """Features with a rotated linear part, an interaction and a smooth
    non-linearity; 25% of the rows are held out for scoring."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    f = (X[:, 0] + X[:, 1] - 0.5 * X[:, 2] + 0.8 * X[:, 3] * X[:, 4] + np.sin(2.0 * X[:, 5])
         + 0.3 * X[:, 6] ** 2)
    if task == "binary":
        y = (f + rng.logistic(scale=0.5, size=n) > 0.3).astype(float)
    else:
        y = f + 0.5 * rng.normal(size=n)
    if missing > 0:
        X[rng.random(size=X.shape) < missing] = np.nan
    cut = n * 3 // 4
    return X[:cut], y[:cut], X[cut:], y[cut:]


def score(task, y, raw):
    if task == "binary":
        q = 1.0 / (1.0 + np.exp(-raw))
        q = np.clip(q, 1e-15, 1 - 1e-15)
        logloss = -np.mean(y * np.log(q) + (1 - y) * np.log(1 - q))
        order = np.argsort(raw, kind="mergesort")
        ranks = np.empty(len(raw))
        ranks[order] = np.arange(1, len(raw) + 1)
        pos = y == 1
        auc = (ranks[pos].sum() - pos.sum() * (pos.sum() + 1) / 2) / (pos.sum() * (~pos).sum())
        return f"logloss {logloss:.4f}  auc {auc:.4f}"
    return f"rmse {np.sqrt(np.mean((y - raw) ** 2)):.4f}"


def timed(fn, repeat):
    best, out = float("inf"), None
    for _ in range(repeat):
        t = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t)
    return best, out


def nimbrel_runner(task, params):
    def fit(X, y):
        b = nimbrel_core.Booster(objective=0 if task == "binary" else 1, **params)
        b.fit(X, y)
        return b

    return fit, lambda b, X: b.predict_raw(X)


def lightgbm_runner(task, trees, depth, lr, bins):
    import lightgbm

    params = dict(objective="binary" if task == "binary" else "regression", learning_rate=lr,
                  max_depth=depth, num_leaves=2 ** depth, max_bin=bins, min_data_in_leaf=10,
                  lambda_l2=1.0, bagging_fraction=1.0, feature_fraction=1.0, verbose=-1)

    def fit(X, y):
        return lightgbm.train(params, lightgbm.Dataset(X, y, params={"max_bin": bins}), num_boost_round=trees)

    return fit, lambda m, X: m.predict(X, raw_score=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=20000, help="rows generated (75%% train, 25%% test)")
    ap.add_argument("--p", type=int, default=20, help="feature columns (at least 7)")
    ap.add_argument("--trees", type=int, default=60)
    ap.add_argument("--depth", type=int, default=4)
    ap.add_argument("--lineage", type=int, default=2, help="max_lineage of the lineage builder")
    ap.add_argument("--missing", type=float, default=0.0, help="fraction of feature values set to NaN")
    ap.add_argument("--repeat", type=int, default=1, help="timing runs per model; the best is shown")
    ap.add_argument("--tasks", default="binary,regression")
    ap.add_argument("--no-lightgbm", action="store_true")
    ap.add_argument("--lgb-more", type=int, default=5,
                    help="also run LightGBM with this many times the trees (1: off)")
    args = ap.parse_args()
    if args.p < 7:
        ap.error("--p must be at least 7")

    lr, bins = 0.12, 64
    common = dict(n_estimators=args.trees, learning_rate=lr, max_depth=args.depth, max_bins=bins)
    runners = [("nimbrel default", lambda t: nimbrel_runner(t, common)),
               (f"nimbrel lineage={args.lineage}",
                lambda t: nimbrel_runner(t, dict(common, max_lineage=args.lineage)))]
    if not args.no_lightgbm:
        try:
            import lightgbm  # noqa: F401
            runners.append(("lightgbm", lambda t: lightgbm_runner(t, args.trees, args.depth, lr, bins)))
            if args.lgb_more > 1:
                runners.append((f"lightgbm {args.lgb_more}x trees",
                                lambda t: lightgbm_runner(t, args.lgb_more * args.trees, args.depth, lr, bins)))
        except ImportError:
            print("lightgbm not installed: skipped")

    print(f"n={args.n} p={args.p} trees={args.trees} depth={args.depth} missing={args.missing} "
          f"cpus={os.cpu_count()} OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(default)')}")
    print(f"{'task':<11}{'model':<22}{'fit s':>9}{'predict s':>11}  test score")
    for task in args.tasks.split(","):
        Xtr, ytr, Xte, yte = make_data(task, args.n, args.p, 0, args.missing)
        for name, make in runners:
            fit, predict = make(task)
            t_fit, model = timed(lambda: fit(Xtr, ytr), args.repeat)
            t_pred, raw = timed(lambda: predict(model, Xte), max(args.repeat, 3))
            print(f"{task:<11}{name:<22}{t_fit:>9.3f}{t_pred:>11.4f}  {score(task, yte, np.asarray(raw))}",
                  flush=True)


if __name__ == "__main__":
    main()
