"""Kernel timings of the pair search through the private module
``_nimbrel_internals`` (built with NIMBREL_TEST_HOOKS=ON), on one thread.

``eval_2d(columns, gs, hs, ..., fast_dir, repeats)`` searches every pair of
the columns of a (rows x features) matrix for the best oblique split. Pairs
whose features have no missing value take the fast path (shared per-feature
moments, one histogram of the projection); a pair with a missing value
takes the exact path (masked moments, projection, refine_threshold).

The hook first does work of its own, which a fit does elsewhere or not at
all: it copies the matrix to columns with their run bounds, scans it for
missing values and sums the derivatives. It then runs the search `repeats`
times on the same columns and workspaces, as a fit's nodes reuse them, and
reports each search's wall time: the first one (which also touches the
workspaces' new memory) is a warm-up, the others are the search's times.
Figures are per row and pair. The "marginal" rows divide the difference
between searching all pairs (fast_dir=1) and only the first feature's pairs
(fast_dir=2) by the pairs that differ, which removes the work per feature
(the per-feature moments, the missing-value checks). One more row times
whole calls of all pairs, the hook's own work included, as the runs before
this form of the timings reported the kernels.
"""

import numpy as np

from bench import launch, timing
from bench.report import progress, table


def _node_data(rows, features, missing, seed=7):
    """Columns, gradients and hessians of a node: Gaussian features, the
    logistic loss's derivatives at a weak first guess of a non-linear
    target, and a fraction `missing` of NaN values."""
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((rows, features))
    truth = X[:, 0] - X[:, 1] + X[:, 2] * X[:, 3]
    y = rng.random(rows) < 1.0 / (1.0 + np.exp(-truth))
    p = 1.0 / (1.0 + np.exp(-0.3 * (X[:, 0] + X[:, 1])))
    g, h = p - y, p * (1.0 - p)
    if missing > 0:
        X[rng.random(X.shape) < missing] = np.nan
    return np.ascontiguousarray(X), g, h


def _time_calls(fn, calls):
    """Seconds of `calls` calls of fn after one warm-up call."""
    fn()
    return timing.repeat_timed(fn, calls)[0]


def _pair_count(features, fast_dir):
    return features - 1 if fast_dir == 2 else features * (features - 1) // 2


def _time_pair_search(ik, X, g, h, calls):
    """Search times of eval_2d with all pairs and with the first feature's
    pairs (one warm-up search and `calls` timed ones each), and whole call
    times of all pairs."""
    out = {str(fast_dir): ik.eval_2d(X, g, h, fast_dir=fast_dir, repeats=calls + 1)["seconds"][1:]
           for fast_dir in (1, 2)}
    out["call"] = _time_calls(lambda: ik.eval_2d(X, g, h, fast_dir=1), calls)
    return out


def _time_refine(ik, X, g, h, calls):
    """Call times of refine_threshold alone on one pair's projection."""
    z = X[:, 0] * 0.6 + X[:, 1] * 0.8
    finite = z[np.isfinite(z)]
    G, H = float(g.sum()), float(h.sum())
    return _time_calls(lambda: ik.refine_threshold(z, g, h, 1.0, G, H, float(finite.min()), float(finite.max()),
                                                   True), calls)


def measure_kernels(task):
    """Child side: times the fast path (no missing values), the exact path
    (2% missing) and refine_threshold."""
    try:
        import _nimbrel_internals as ik
    except ImportError:
        return {"error": "_nimbrel_internals is not built (set NIMBREL_TEST_HOOKS=ON)"}
    rows, features, calls = task["rows"], task["features"], task["calls"]
    out = {"rows": rows, "features": features}
    for path, missing in (("fast", 0.0), ("exact", 0.02)):
        X, g, h = _node_data(rows, features, missing)
        out[path] = _time_pair_search(ik, X, g, h, calls)
        if path == "exact":
            out["refine"] = _time_refine(ik, X, g, h, calls)
    return out


def _time_row(label, times, rows, pairs):
    """A table row: best and median ms, and ns per row-pair."""
    return [label, pairs, f"{min(times) * 1e3:.2f}", f"{timing.median(times) * 1e3:.2f}",
            f"{min(times) / (rows * pairs) * 1e9:.2f}", f"{timing.median(times) / (rows * pairs) * 1e9:.2f}"]


def _pair_rows(name, res, rows, features):
    """Table rows of one path: all pairs, first-feature pairs, marginal, and
    whole calls of all pairs."""
    all_t, first_t = res["1"], res["2"]
    n_all, n_first = _pair_count(features, 1), _pair_count(features, 2)
    out = [_time_row(f"{name}, all pairs", all_t, rows, n_all),
           _time_row(f"{name}, first feature's pairs", first_t, rows, n_first)]
    extra = n_all - n_first
    best = (min(all_t) - min(first_t)) / (rows * extra) * 1e9
    med = (timing.median(all_t) - timing.median(first_t)) / (rows * extra) * 1e9
    out.append([f"{name}, marginal per pair", extra, "", "", f"{best:.2f}", f"{med:.2f}"])
    if "call" in res:
        out.append(_time_row(f"{name}, all pairs, whole call (the hook's own work included)", res["call"], rows,
                             n_all))
    return out


def kernel_table(res):
    """Markdown table of a measure_kernels result."""
    rows, features = res["rows"], res["features"]
    body = _pair_rows("fast path (no missing values)", res["fast"], rows, features)
    body += _pair_rows("exact path (2% missing values)", res["exact"], rows, features)
    refine = res["refine"]
    body.append(_time_row("refine_threshold alone, per row", refine, rows, 1))
    headers = ["kernel", "pairs", "best ms", "median ms", "ns / row-pair (best)", "ns / row-pair (median)"]
    return (f"One thread, {rows:,} rows, {features} screened features: {len(refine)} timed searches (or calls) "
            "each, the hook's own work left out except in the whole-call rows.\n\n" + table(headers, body))


def run_kernels(report, rows, features, calls):
    """Parent side: runs the kernel timings in a one-thread child."""
    progress("kernels")
    res = launch.run_child(dict(kind="kernel", rows=rows, features=features, calls=calls), threads=1)
    text = f"(failed: {res['error']})" if "error" in res else kernel_table(res)
    report.add("Pair search kernels", text)
