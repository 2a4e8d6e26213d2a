"""The same bytes on every run and for every thread count, on data built to
produce exact ties between candidate splits."""
import json

import pytest

from conftest import outputs_by_thread_count, run_with_threads

# Every fit is repeated, so a tie that goes to whichever thread finishes first
# shows up as several hashes within one process as well as across processes.
TIE_SCRIPT = """
import hashlib, json, sys
import numpy as np
import nimbrel_core as nc

rng = np.random.default_rng(int(sys.argv[1]))
n = 6000
a = rng.integers(-6, 7, n) * 0.5
b = rng.integers(-4, 5, n) * 0.5
c = rng.integers(0, 3, n) * 1.0
# Duplicated columns and grid values: different pairs give exactly the same
# division of the rows and exactly the same gain.
X = np.column_stack([a, b, c, a, b, c, a, b])
s = a + b - 0.5 * c + rng.normal(0.0, 1.0, n)
ys = {0: (s > 0).astype(float), 1: np.round(s), 2: np.digitize(s, [-1.0, 1.0]).astype(float)}
Xm = X.copy()
Xm[rng.random(n) < 0.05, 1] = np.nan
Xm[rng.random(n) < 0.05, 4] = np.nan
from sklearn.datasets import load_breast_cancer, load_digits
cancer = load_breast_cancer()
digits = load_digits()
ys["cancer"] = cancer.target.astype(float)
ys["digits"] = digits.target.astype(float)
configs = {
    "binary": (X, dict(objective=0)),
    "regression": (X, dict(objective=1)),
    "multiclass": (X, dict(objective=2)),
    "missing": (Xm, dict(objective=0)),
    "fast_dir": (X, dict(objective=0, fast_dir=2)),
    "screened": (Xm, dict(objective=1, n_screen=5, colsample=0.9)),
    "lineage": (X, dict(objective=1, max_lineage=2)),
}
if sys.argv[1] == "1":  # nodes large enough to screen and copy their rows on several threads
    big = np.tile(Xm, (4, 1))
    ys["big"] = np.tile(ys[0], 4)
    configs["big"] = (big, dict(objective=0, n_screen=4), "big")
    configs["big_lineage"] = (big, dict(objective=0, max_lineage=2), "big")
if sys.argv[1] == "0":  # small real data sets, where ties between pairs are common
    configs["breast_cancer"] = (cancer.data, dict(objective=0), "cancer")
    configs["digits"] = (digits.data[:600], dict(objective=2, n_screen=12), "digits")
out = {}
for name, (data, kw, *target) in configs.items():
    y = ys[target[0]] if target else ys[kw["objective"]]
    if name == "digits":
        y = y[:600]
    hashes = set()
    for _ in range(int(sys.argv[2])):
        model = nc.Booster(n_estimators=3, max_depth=4, min_samples=2, **kw)
        model.fit(data, y)
        hashes.add(hashlib.sha256(model.serialize()).hexdigest())
    out[name] = sorted(hashes)
print(json.dumps(out))
"""


@pytest.mark.parametrize("seed", [0, 1])
def test_ties_between_threads_give_one_model(seed):
    runs = outputs_by_thread_count(TIE_SCRIPT, [1, 2, 3, 4], seed, 4)
    one_thread = runs[1]
    for name, hashes in one_thread.items():
        assert len(hashes) == 1, name
        for threads, out in runs.items():
            assert out[name] == hashes, f"{name} with {threads} threads"


KERNEL_SCRIPT = """
import hashlib, json
import numpy as np
import nimbrel_core as nc
import _nimbrel_internals as ni

rng = np.random.default_rng(5)
n = 3001  # node sizes that leave every vector width a remainder of rows
cont = rng.normal(size=(n, 6))
grid = np.round(rng.normal(size=(n, 4)) * 2) * 0.5
grid[rng.random(n) < 0.3, 0] = -0.0  # zeros of both signs in the projections
X = np.column_stack([cont, grid])
Xm = X.copy()
for j in range(X.shape[1]):
    Xm[rng.random(n) < 0.04, j] = np.nan
Xi = Xm.copy()
Xi[rng.random(Xi.shape) < 0.01] = np.inf
Xi[rng.random(Xi.shape) < 0.01] = -np.inf
s = X[:, 0] - 0.7 * X[:, 1] + X[:, 6] * X[:, 7] + rng.normal(0.0, 0.5, n)
ys = {0: (s > 0).astype(float), 1: s, 2: np.digitize(s, [-1.0, 1.0]).astype(float)}
configs = {
    "exact": (Xm, dict(objective=0)),
    "fast": (X, dict(objective=1)),
    "fast_dir": (Xm, dict(objective=1, fast_dir=2)),
    "multiclass": (Xm, dict(objective=2, max_bins=17)),
    "huber": (X, dict(objective=1, loss=1, max_bins=200)),
    "screened": (Xm, dict(objective=0, n_screen=4)),
    "screened_sampled": (Xm, dict(objective=1, n_screen=3, colsample=0.7)),
    # Thirty and sixty candidates: one thread's (or each of two threads')
    # share of screening spans more than one pass of the wide kernels, with
    # and without the copy of the candidates' values.
    "screened_wide": (np.column_stack([Xm, Xm[:, ::-1], 0.5 * Xm]), dict(objective=0, n_screen=5)),
    "screened_wider": (np.column_stack([Xm, Xm[:, ::-1], 0.5 * Xm, -Xm, 2.0 * Xm[:, ::-1], Xm + 1.0]),
                       dict(objective=0, n_screen=5)),
    "lineage": (Xm, dict(objective=1, max_lineage=2)),
    "lineage_clean": (X, dict(objective=0, max_lineage=3)),
    # Screening's copy of the candidates feeds the lineage search, which
    # reads the lineage's other features from X.
    "lineage_screened": (Xm, dict(objective=1, max_lineage=2, n_screen=3, colsample=0.7)),
    "infinite": (Xi, dict(objective=0, n_screen=6)),
    "infinite_lineage": (Xi, dict(objective=1, max_lineage=2)),
}
out = {}
for name, (data, kw) in configs.items():
    model = nc.Booster(n_estimators=4, max_depth=5, min_samples=3, **kw)
    model.fit(data, ys[kw["objective"]])
    out[name] = hashlib.sha256(model.serialize()).hexdigest()
print(json.dumps({"avx2": ni.avx2_kernels(), "models": out}))
"""


def test_baseline_and_avx2_kernels_give_the_same_models():
    baseline = {"NIMBREL_KERNELS": "baseline"}
    models = {}
    for threads in (1, 2):
        base = json.loads(run_with_threads(KERNEL_SCRIPT, threads, env=baseline))
        wide = json.loads(run_with_threads(KERNEL_SCRIPT, threads))
        assert base["avx2"] is False
        if not wide["avx2"]:
            pytest.skip("this processor has no AVX2: only the baseline kernels run here")
        assert wide["models"] == base["models"], f"{threads} threads"
        models[threads] = wide["models"]
    assert models[1] == models[2]
    # The tie-heavy data sets, too.
    assert json.loads(run_with_threads(TIE_SCRIPT, 2, 0, 1, env=baseline)) == json.loads(
        run_with_threads(TIE_SCRIPT, 2, 0, 1))
