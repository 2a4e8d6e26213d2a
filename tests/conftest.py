"""Helpers shared by the test modules: data makers, training shortcuts, loss
functions, walks over the trees that `model_bytes.read_model` returns, and a
runner that repeats a snippet in fresh interpreters with different thread
counts.

Test modules import the plain functions (`from conftest import make_data`);
the fixtures are found by pytest.
"""
import json
import math
import os
import signal
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import nimbrel_core as nc
from model_bytes import find_leaf, read_model


# --- data ---------------------------------------------------------------------------

def make_data(objective=0, n=500, p=4, seed=0, nan_frac=0.0, integer=False):
    """(X, y) for `objective` (0 binary, 2 three classes, anything else
    regression) driven by the first two features, with a sine of the third
    and heavy-tailed noise in the regression target. `integer` draws X from
    the small integers -3..3 (ties in every column); `nan_frac` blanks that
    fraction of the entries of X after the target is made."""
    rng = np.random.default_rng(seed)
    X = rng.integers(-3, 4, size=(n, p)).astype(float) if integer else rng.normal(size=(n, p))
    s = X[:, 0] + (X[:, 1] if p > 1 else 0.0) + 0.3 * rng.normal(size=n)
    if objective == 0:
        y = (s > 0).astype(float)
    elif objective == 2:
        y = np.digitize(s, [-0.7, 0.7]).astype(float)
    else:
        y = 2.0 * s + (np.sin(2.0 * X[:, 2]) if p > 2 else 0.0) + 0.3 * rng.standard_t(3, size=n)
    if nan_frac:
        X[rng.random(size=X.shape) < nan_frac] = np.nan
    return X, y


# --- training -----------------------------------------------------------------------

def fitted(X, y, fit_kw=None, **params):
    """A Booster built with `params` and fitted on (X, y) with `fit_kw`."""
    b = nc.Booster(**params)
    b.fit(X, y, **(fit_kw or {}))
    return b


def model_of(booster):
    """The parsed model bytes (a model_bytes.Model) of a Booster."""
    return read_model(booster.serialize())


@pytest.fixture
def small_model():
    """Factory: a two-tree model of `objective` on 60 rows of make_data."""
    def make(objective=0, **params):
        X, y = make_data(objective, n=60)
        return fitted(X, y, objective=objective, n_estimators=2, **params)
    return make


# --- losses -------------------------------------------------------------------------

def logistic(v):
    """1 / (1 + e^-v) for a Python float; 0.0 where e^-v overflows (as in C)."""
    try:
        return 1.0 / (1.0 + math.exp(-v))
    except OverflowError:
        return 0.0


def log_loss(raw, y):
    """Mean binary log loss of raw scores (log-odds) against targets in [0, 1]."""
    q = np.clip(1.0 / (1.0 + np.exp(-np.asarray(raw))), 1e-12, 1 - 1e-12)
    return float(np.mean(-(y * np.log(q) + (1 - y) * np.log(1 - q))))


def mean_loss(raw, y, objective, loss=0, alpha=0.9):
    """Mean training loss of raw scores: log loss (objective 0), softmax
    cross-entropy (objective 2), pinball loss at `alpha` (loss 2) or squared
    error."""
    raw = np.asarray(raw)
    if objective == 0:
        return log_loss(raw, y)
    if objective == 2:
        z = raw - raw.max(axis=1, keepdims=True)
        logp = z - np.log(np.exp(z).sum(axis=1, keepdims=True))
        return float(-np.mean(logp[np.arange(len(y)), y.astype(int)]))
    if loss == 2:
        d = y - raw
        return float(np.mean(np.where(d > 0, alpha * d, (alpha - 1) * d)))
    return float(np.mean((raw - y) ** 2))


# --- trees --------------------------------------------------------------------------

def split_nodes(model):
    """Every split node of every tree of a parsed model."""
    return [nd for tree in model.trees for nd in tree if not nd.is_leaf]


def parents(tree):
    """Parent index of every node (root: None), read from left/right."""
    par = [None] * len(tree)
    for i, nd in enumerate(tree):
        if not nd.is_leaf:
            par[nd.left] = par[nd.right] = i
    return par


def node_depths(tree):
    """Depth of every node (root 0), for trees numbered parents first."""
    depth = [0] * len(tree)
    for i, nd in enumerate(tree):
        if not nd.is_leaf:
            depth[nd.left] = depth[nd.right] = depth[i] + 1
    return depth


def subtree_end(tree, i):
    """One past the last index of the subtree rooted at i, assuming pre-order."""
    while not tree[i].is_leaf:
        i = tree[i].right
    return i + 1


def rows_by_leaf(model, X, tree=0):
    """{leaf node index: indices of the rows of X, in order} for the rows
    that the routing rule sends to each leaf of tree `tree`."""
    nodes = model.trees[tree]
    index = {id(nd): i for i, nd in enumerate(nodes)}
    out = {}
    for r, row in enumerate(np.asarray(X, dtype=float).tolist()):
        out.setdefault(index[id(find_leaf(nodes, row, model.directions))], []).append(r)
    return out


def newton_value(g, h, lam):
    """-G / (H + lambda) with G and H summed in the order given."""
    G = H = 0.0
    for a, b in zip(g, h):
        G += a
        H += b
    return -G / (H + lam)


# --- split search by brute force ---------------------------------------------------

def split_gain(g, h, left, lam):
    """Gain of sending the rows in boolean mask `left` to the left child and
    the others right: GL^2/(HL+lam) + GR^2/(HR+lam) - G^2/(H+lam)."""
    g, h, left = np.asarray(g), np.asarray(h), np.asarray(left)
    G, H, GL, HL = g.sum(), h.sum(), g[left].sum(), h[left].sum()
    return GL * GL / (HL + lam) + (G - GL) ** 2 / (H - HL + lam) - G * G / (H + lam)


def boundary_gains(z, g, h, lam, lo, hi, bins):
    """{boundary: gain} of every inner boundary lo + k * (hi - lo) / bins
    (k = 1 .. bins - 1) as a split of the rows: z below the boundary left,
    the rest right; rows whose z is NaN are tried on both sides and the
    better gain kept. Boundaries that leave no hessian on a side are left out."""
    z, h = np.asarray(z), np.asarray(h)
    missing = np.isnan(z)
    width = (hi - lo) / bins
    H = h.sum()
    out = {}
    for k in range(1, bins):
        t = k * width + lo
        below = ~missing & (z < t)
        for left in ([below, below | missing] if missing.any() else [below]):
            HL = h[left].sum()
            if HL > 1e-12 and H - HL > 1e-12:
                out[t] = max(out.get(t, -math.inf), split_gain(g, h, left, lam))
    return out


def ridge_direction(x1, x2, g, h, lam):
    """Unit direction (u, t) of the hessian-weighted least-squares fit of the
    Newton step -g/h on x1 and x2, with an intercept and an L2 penalty lam
    on the two slopes, solved as one stacked least-squares problem."""
    w = np.sqrt(h)
    A = np.vstack([np.column_stack([w, w * x1, w * x2]), [[0.0, math.sqrt(lam), 0.0], [0.0, 0.0, math.sqrt(lam)]]])
    b = np.concatenate([-np.asarray(g) / w, [0.0, 0.0]])
    _, u, t = np.linalg.lstsq(A, b, rcond=None)[0]
    norm = math.hypot(u, t)
    return u / norm, t / norm


# --- child processes ----------------------------------------------------------------

def default_sigint():
    """For `preexec_fn` of a child that a test interrupts with SIGINT: a suite
    started in the background of a non-interactive shell runs with SIGINT
    ignored, every child inherits that, and Python then never raises
    KeyboardInterrupt in it."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


# --- thread counts ------------------------------------------------------------------

def run_with_threads(script, threads, *args, stdin=None, timeout=300, env=None):
    """Runs a Python snippet in a fresh interpreter with OMP_NUM_THREADS set
    (and the variables of `env`) and returns its standard output (the snippet
    must exit with status 0)."""
    env = dict(os.environ, **(env or {}), OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], input=stdin, env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"OMP_NUM_THREADS={threads}: {proc.stderr}"
    return proc.stdout


def outputs_by_thread_count(script, thread_counts, *args, **kw):
    """{threads: parsed JSON output} of the snippet for each thread count."""
    return {t: json.loads(run_with_threads(script, t, *args, **kw)) for t in thread_counts}
