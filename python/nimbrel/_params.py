"""Checks of constructor parameters, shared by the estimators and the target encoder.

Each returns the value as the core takes it or raises a short ValueError
that names the parameter and says what it accepts. ``check_magnitudes``
applies the same care to targets and weights too large to train on.
"""

from __future__ import annotations

import numbers
import os

import numpy as np

INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1

# Core parameters shared by both estimators, with the values each accepts:
# integers in [low, high]; reals in [low, high], or (low, high] when the low
# end is open. The core stores any value and reads one out of range as its
# nearest meaningful one (no rounds for a negative count, 2 bins for fewer,
# every row for a subsample above 1), which would train a model other than
# the one asked for without a word.
SHARED_INTS = {
    "n_estimators": (1, INT32_MAX),
    "max_depth": (1, INT32_MAX),
    "max_bins": (2, 65536),
    "min_samples": (1, INT32_MAX),
    "n_screen": (-1, INT32_MAX),
    "fast_dir": (1, 2),
    "max_lineage": (0, INT32_MAX),
}
SHARED_FLOATS = {
    "learning_rate": (0.0, np.inf, True),
    "reg_lambda": (0.0, np.inf, False),
    "subsample": (0.0, 1.0, True),
    "colsample": (0.0, 1.0, True),
}

# Largest rows x weight x |target| that training sums may reach (see check_magnitudes).
LARGEST_SUM = 1e150


def integer(name, value, low=-INT32_MAX - 1, high=INT32_MAX, *, flag=False):
    """An integer parameter in [low, high], or a short ValueError naming it.

    True and False are refused, since a count or a size given as a boolean
    is a mistake, unless ``flag`` (a parameter where any nonzero value means
    "on"), which reads them as 1 and 0.
    """
    if isinstance(value, (bool, np.bool_)):
        if not flag:
            raise ValueError(f"{name}: expected an integer, got {value!r} ({type(value).__name__})")
        value = int(value)
    if not isinstance(value, numbers.Integral):
        raise ValueError(f"{name}: expected an integer, got {value!r} ({type(value).__name__})")
    if not low <= int(value) <= high:
        raise ValueError(f"{name}: expected an integer in [{low}, {high}], got {value!r}")
    return int(value)


def real(name, value, low=-np.inf, high=np.inf, open_low=False):
    """A finite real parameter in [low, high] (or (low, high]) as a float, or a short ValueError naming it."""
    if not isinstance(value, numbers.Real):
        raise ValueError(f"{name}: expected a number, got {value!r} ({type(value).__name__})")
    value = float(value)
    above_low = value > low if open_low else value >= low
    if not (np.isfinite(value) and above_low and value <= high):
        bounds = f"{'(' if open_low else '['}{low:g}, {high:g}{']' if np.isfinite(high) else ')'}"
        raise ValueError(f"{name}: expected a finite number in {bounds}, got {value!r}")
    return value


def thread_count(n_jobs):
    """Number of OpenMP threads for ``n_jobs`` (None: no limit)."""
    if n_jobs is None:
        return None
    n_jobs = integer("n_jobs", n_jobs)
    if n_jobs == 0:
        raise ValueError("n_jobs: expected a positive number of threads, -1 for all cores or None, got 0")
    cores = os.cpu_count() or 1
    return n_jobs if n_jobs > 0 else max(1, cores + 1 + n_jobs)


def int_list(name, values, n_features):
    """A per-feature list of integers (empty for None), checked for length."""
    if values is None:
        return []
    values = list(values)
    if len(values) != n_features:
        raise ValueError(f"{name}: expected one entry per feature ({n_features}), got {len(values)}")
    return [integer(f"{name}[{j}]", v, flag=True) for j, v in enumerate(values)]


def check_magnitudes(y, weight, regression, name="y"):
    """Refuse targets and weights so large that the training sums would overflow.

    A node's gradient sum is at most rows x largest weight x largest
    |residual|, and split gains square it; beyond 1e150 for that product the
    squares leave the float range and the model turns into NaN.
    """
    n = len(y)
    largest_weight = 1.0 if weight is None or n == 0 else float(np.max(weight))
    largest_y = float(np.max(np.abs(y))) if regression and n else 0.0
    if n * largest_weight * max(1.0, largest_y) > LARGEST_SUM:
        parts = [f"{name} (|values| up to {largest_y:.3g})"] if regression else []
        if weight is not None:
            parts.append(f"sample_weight (up to {largest_weight:.3g})")
        what = " and ".join(parts)
        raise ValueError(f"{what}: too large for training sums over {n} rows, which would overflow; rescale "
                         f"so that rows x largest weight x largest |target| stays below {LARGEST_SUM:g}")
