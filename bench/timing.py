"""Wall-clock timing helpers (time.perf_counter)."""

import statistics
import time


def timed(fn):
    """Calls fn() and returns (seconds, result)."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def repeat_timed(fn, repeats):
    """Calls fn() `repeats` times; returns (list of seconds, last result).
    The previous result is dropped before each call, so two results are
    never alive at once."""
    seconds, result = [], None
    for _ in range(repeats):
        result = None
        t, result = timed(fn)
        seconds.append(t)
    return seconds, result


def median(values):
    """Median of a non-empty list."""
    return statistics.median(values)
