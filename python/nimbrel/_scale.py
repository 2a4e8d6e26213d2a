"""Column scale: the estimators' standardisation, and the columns whose units are too small for pair splits.

A pair split's direction is a ridge fit of the Newton step on two raw feature
columns: ``reg_lambda`` is added to each column's hessian-weighted spread,
``sum h (x - mean)**2``. The penalty is therefore not unit free. A column in
small units (a rate near 0.05, a length in kilometres among metres) has a
small spread next to the penalty, its weight is shrunk towards zero while a
column in larger units keeps its own, and the fitted directions lean away
from it: it takes little part in the model. Standardised columns are all
penalised alike. The trees' single-feature splits do not depend on units,
but the histogram builder uses them only at nodes without a pair split, and
the lineage builder not at all.

Measured on 2,000 rows, one of three unit-scale features divided by 100
(standard deviation 0.01): test error four times that of the unit-scale
features; with a standard deviation of 0.03, twice. Scaling every feature
alike hurts much less.
"""

from __future__ import annotations

import numpy as np

from ._data import column_list

# A column counts as small-scaled when
# - its hessian-weighted spread at the root is below SPREAD_FACTOR *
#   reg_lambda: the penalty shrinks its weight by more than a tenth at the
#   root, and much more at deeper nodes, which hold fewer rows;
# - its variance is below SMALL_VARIANCE, so that standardising it would
#   lower its penalty at least tenfold;
# - and it is small next to the others (another numeric column has at least
#   MIXED_RATIO times its variance, so the pairs lean towards that one), or
#   tiny in itself (variance below TINY_VARIANCE).
# Columns of one common scale in a small data set, where the penalty is the
# regularisation intended and shrinks every column alike, are left alone.
SPREAD_FACTOR = 10.0
SMALL_VARIANCE = 0.1
MIXED_RATIO = 10.0
TINY_VARIANCE = 1e-4
# Share of a column's values at its smallest or largest value from which its
# spread counts as rarity (a count that is mostly 0), not units.
_RARE_SHARE = 0.9

# The variances are estimated from a sample of rows, at most _SAMPLE_ROWS of
# them and at most _SAMPLE_VALUES values in all (but never fewer than
# _MIN_ROWS rows), read in blocks of at most _BLOCK_VALUES values, so that
# the check takes little time and memory next to the fit.
_SAMPLE_ROWS = 65_536
_SAMPLE_VALUES = 1 << 21
_MIN_ROWS = 1_000
_BLOCK_VALUES = 1 << 18


def column_deviations(matrix):
    """Standard deviation of the finite values of each column, from a sample of rows.

    The sample is drawn with a fixed seed (not evenly spaced, which could
    meet a period in the rows). Columns whose spread reflects how rare a
    value is rather than units get 0: those with at most two distinct finite
    values (constants, flags, one-hot columns) and those with nine in ten
    values at their smallest or largest value (rare counts).
    """
    n, p = matrix.shape
    rows = min(_SAMPLE_ROWS, max(_MIN_ROWS, _SAMPLE_VALUES // max(p, 1)))
    chosen = None if n <= rows else np.sort(np.random.default_rng(0).choice(n, size=rows, replace=False))
    blocks = _row_blocks(matrix, chosen)

    count, low, high, _, deviation = _moments(blocks, p)
    at_extremes = np.zeros(p)
    two_valued = np.ones(p, dtype=bool)
    for block in blocks():
        extreme = np.isfinite(block) & ((block == low) | (block == high))
        at_extremes += extreme.sum(axis=0)
        two_valued &= np.all(~np.isfinite(block) | extreme, axis=0)
    rare = two_valued | (at_extremes >= _RARE_SHARE * count)
    return np.where(rare, 0.0, deviation)


def _power_of_two_units(largest):
    """Per column a power of two near its largest magnitude (1 for 0).

    Dividing by a power of two is exact, so sums taken in these units are
    the sums in the column's own units, scaled, for any column whose values
    and squares stay in the float range; and for the others (magnitudes
    beyond 1e154 or below 1e-154) they no longer overflow or underflow.
    """
    exponent = np.frexp(largest)[1]
    return np.where(largest > 0, np.ldexp(1.0, exponent - 1), 1.0)


def hessian_mass(objective_kind, y_codes, weight, subsample):
    """Sum of the root's hessians in a round: rows (or weight) times the first round's hessian.

    ``objective_kind`` is "regression" (every loss has hessian 1), "binary"
    (p (1 - p) at the class share p) or "multiclass" (the mean over classes
    of p_c (1 - p_c)); ``y_codes`` holds the class indices of classifiers.
    """
    w = np.ones(len(y_codes)) if weight is None else weight
    with np.errstate(over="ignore", invalid="ignore"):  # an infinite mass counts as large, which it is
        total = float(w.sum())
    if objective_kind == "regression":
        per_row = 1.0
    else:
        shares = np.bincount(y_codes.astype(np.int64), weights=w) / total
        if objective_kind == "binary":
            shares = shares[1:2]
        per_row = float(np.mean(shares * (1.0 - shares)))
    return total * per_row * subsample


def small_scale_features(deviations, skip, mass, reg_lambda):
    """Indices of the numeric columns that the ridge penalty shrinks for their units (see above).

    ``deviations`` come from ``column_deviations``. ``skip`` flags the
    columns not to report (categorical ones); they are left out of the
    comparison between columns too. The tests are those on variances above,
    taken on deviations so that columns in tiny units do not underflow.
    """
    if reg_lambda <= 0.0:
        return []
    deviations = np.where(~np.asarray(skip, dtype=bool), deviations, 0.0)
    largest = deviations.max(initial=0.0)
    spread_bound = np.sqrt(SPREAD_FACTOR * reg_lambda / mass) if mass > 0 else np.inf
    small = (deviations > 0.0) & (deviations < np.sqrt(SMALL_VARIANCE)) & (deviations < spread_bound)
    small &= (deviations < np.sqrt(TINY_VARIANCE)) | (np.sqrt(MIXED_RATIO) * deviations <= largest)
    return [int(j) for j in np.flatnonzero(small)]


def _row_blocks(matrix, rows=None):
    """A callable yielding the row blocks of ``matrix`` (only its ``rows``, ascending, when given), in order.

    Sampled rows are gathered afresh for each pass, so that at most one
    block is copied at a time.
    """
    n, p = matrix.shape
    step = max(1, _BLOCK_VALUES // max(p, 1))
    if rows is None:
        return lambda: (matrix[start:start + step] for start in range(0, n, step))
    return lambda: (matrix[rows[start:start + step]] for start in range(0, len(rows), step))


def _row_order_sums(blocks, p, values):
    """Column sums of ``values(block)`` over the row blocks that ``blocks()`` yields, added strictly in row order.

    Each block's cumulative sum starts from the running totals, so every
    column is summed as one sequence, whatever the block size.
    """
    totals = np.zeros((1, p))
    for block in blocks():
        totals = np.cumsum(np.concatenate([totals, values(block)]), axis=0)[-1:]
    return totals[0]


def _moments(blocks, p):
    """Count, smallest and largest value, mean and standard deviation of each column's finite values.

    ``blocks()`` yields the rows in blocks. The mean and the deviation come
    from sums taken in row order, in power-of-two units of each column: the
    same bits as in the column's own units, without overflow or underflow at
    extreme ones. Columns without finite values get count 0 and mean and
    deviation 0.
    """
    count = np.zeros(p)
    low, high = np.full(p, np.inf), np.full(p, -np.inf)
    for block in blocks():
        finite = np.isfinite(block)
        count += finite.sum(axis=0)
        low = np.minimum(low, np.where(finite, block, np.inf).min(axis=0, initial=np.inf))
        high = np.maximum(high, np.where(finite, block, -np.inf).max(axis=0, initial=-np.inf))
    unit = _power_of_two_units(np.where(count > 0, np.maximum(np.abs(low), np.abs(high)), 0.0))

    def squares(block):
        deviation = np.where(np.isfinite(block), block / unit - mean, 0.0)
        return deviation * deviation

    mean = _row_order_sums(blocks, p, lambda block: np.where(np.isfinite(block), block / unit, 0.0))
    mean /= np.maximum(count, 1.0)
    deviation = np.sqrt(_row_order_sums(blocks, p, squares) / np.maximum(count, 1.0))
    return count, low, high, mean * unit, deviation * unit


def standardisation(matrix, skip):
    """Per-column offset and scale that standardise the numeric columns of ``matrix``.

    The offset is the mean of a column's finite values and the scale their
    standard deviation; both come from sums taken in row order, so they are
    the same bits on every machine. Columns flagged in ``skip`` (categorical
    ones), columns without finite values and columns whose deviation is zero
    or not finite keep offset 0 and scale 1, which leaves them exactly as
    they are.
    """
    count, _, _, mean, deviation = _moments(_row_blocks(matrix), matrix.shape[1])
    usable = ~np.asarray(skip, dtype=bool) & (count > 0) & np.isfinite(mean) & np.isfinite(deviation)
    usable &= deviation > 0.0
    offset = np.where(usable, mean, 0.0)
    scale = np.where(usable, deviation, 1.0)
    return offset, scale


def standardised(matrix, offset, scale, *, in_place):
    """``(matrix - offset) / scale`` column by column (NaN and infinities stay as they are)."""
    out = matrix if in_place else np.empty_like(matrix)
    with np.errstate(over="ignore"):  # a value far beyond the training range may become infinite, and route alike
        np.subtract(matrix, offset, out=out)
        np.divide(out, scale, out=out)
    return out


def small_scale_warning(matrix, params, kind, y_core, weight, names):
    """The warning for numeric columns in units too small for the pair splits' ridge penalty, or None.

    ``params`` are the core parameters of a fit that makes pair splits,
    ``kind`` its objective ("regression", "binary" or "multiclass") and
    ``names`` the column names (None for positions).
    """
    p = matrix.shape[1]
    if p < 2 or params["reg_lambda"] <= 0.0:
        return None
    mass = hessian_mass(kind, y_core, weight, params["subsample"])
    categorical = params["categorical"] or [0] * p
    small = small_scale_features(column_deviations(matrix), categorical, mass, params["reg_lambda"])
    if not small:
        return None
    shown = column_list(names, small[:5])
    more = f" and {len(small) - 5} more" if len(small) > 5 else ""
    subject = f"columns {shown}{more} vary" if len(small) > 1 else f"column {shown} varies"
    return (f"{subject} little next to reg_lambda={params['reg_lambda']:g}: pair-split "
            "directions are ridge fits on the raw values, so the weights of columns in small units are shrunk "
            "and such columns may take little part in the model; pass standardize=True (or scale the columns, "
            "for example with sklearn.preprocessing.StandardScaler in a Pipeline) or lower reg_lambda")
