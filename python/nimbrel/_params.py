"""Checks of constructor parameters, shared by the estimators and the target encoder.

Each returns the value as the core takes it or raises a short ValueError
that names the parameter and says what it accepts.
"""

from __future__ import annotations

import numbers

import numpy as np

INT32_MAX = 2**31 - 1
UINT32_MAX = 2**32 - 1


def integer(name, value, low=-INT32_MAX - 1, high=INT32_MAX):
    """An integer parameter in [low, high], or a short ValueError naming it.

    True and False are refused: a count or a size given as a boolean is a
    mistake (where a flag is meant, the caller converts it first).
    """
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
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
