"""Turn user input (NumPy arrays, pandas DataFrames) into the float matrix the core reads.

The core takes a C-ordered float64 matrix in which NaN marks a missing value
and a categorical column holds category codes. A pandas DataFrame is turned
into that matrix column by column:

- numeric and boolean columns (nullable ones included) become floats, their
  missing entries NaN;
- ``category`` columns become their integer codes, missing entries NaN; the
  categories that occur in ``fit`` are remembered (a category of the dtype
  without training rows is left out), and at prediction time values are
  mapped to those codes by value, so a category unknown to the model becomes
  NaN;
- any other column (strings, objects, dates) is refused with an error that
  names the column and suggests ``astype("category")``.

A column that was categorical in ``fit`` is mapped by value whatever its
dtype at prediction time, so a column of strings (for instance read back from
a CSV file) is accepted there; a column that was numeric in ``fit`` may come
as a ``category`` column of numbers.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_complex_dtype, is_numeric_dtype


def is_frame(X) -> bool:
    """Return True when ``X`` is a pandas DataFrame."""
    return isinstance(X, pd.DataFrame)


def is_series(x) -> bool:
    """Return True when ``x`` is a pandas Series."""
    return isinstance(x, pd.Series)


def column_list(names, positions) -> str:
    """The columns at ``positions`` for a message: their names quoted, or their positions when ``names`` is None."""
    return ", ".join(repr(str(names[j])) if names is not None else str(j) for j in positions)


def _column_label(name) -> str:
    return repr(name) if isinstance(name, str) else f"#{name}"


def numeric_column(series: pd.Series, label: str) -> np.ndarray:
    """Float values of a numeric or boolean column, NaN for missing entries.

    A ``category`` column whose categories are numbers gives their values.
    """
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        if not is_numeric_dtype(dtype.categories.dtype) or is_complex_dtype(dtype.categories.dtype):
            raise ValueError(f"column {label} is a category column of non-numbers where a numeric column is "
                             "expected (it was numeric when the model was fitted)")
        values = np.append(np.asarray(dtype.categories, dtype=np.float64), np.nan)
        return values[series.cat.codes.to_numpy()]  # code -1 (missing) picks the NaN at the end
    if is_numeric_dtype(dtype) or is_bool_dtype(dtype):
        if is_complex_dtype(dtype):
            raise ValueError(f"column {label}: complex values are not supported")
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    raise ValueError(
        f"column {label} has dtype {dtype}, which is neither numeric nor category; "
        f"convert it with X[{label}] = X[{label}].astype(\"category\") to use it as a categorical feature"
    )


def category_codes(values, categories) -> np.ndarray:
    """Codes of ``values`` among ``categories`` as floats; unknown or missing values give NaN."""
    codes = pd.Index(categories).get_indexer(np.asarray(values, dtype=object)).astype(np.float64)
    codes[codes < 0] = np.nan
    return codes


def frame_to_matrix(frame: pd.DataFrame, categories: dict | None):
    """Convert a DataFrame into a float matrix.

    Parameters
    ----------
    frame : pandas.DataFrame
        The input table.
    categories : dict or None
        ``None`` while fitting: every ``category`` column is coded and its
        categories are collected. Otherwise the mapping returned by the fitting
        call (column position -> list of categories), used to code the same
        columns by value.

    Returns
    -------
    X : ndarray of shape (n_rows, n_columns), float64
        The converted matrix.
    categories : dict
        Column position -> list of categories of every categorical column.
    """
    fitting = categories is None
    found = {} if fitting else categories
    X = np.empty(frame.shape, dtype=np.float64)
    for j in range(frame.shape[1]):
        series = frame.iloc[:, j]
        label = _column_label(frame.columns[j])
        if fitting and isinstance(series.dtype, pd.CategoricalDtype):
            # Only the categories that occur: one without rows has no place in
            # the trees and predicts like any category unknown to the model.
            codes = series.cat.codes.to_numpy()
            found[j] = list(series.cat.categories[np.unique(codes[codes >= 0])])
        if j in found:
            X[:, j] = category_codes(series, found[j])
        else:
            X[:, j] = numeric_column(series, label)
    return X, found


def json_scalar(value, what: str):
    """Turn a NumPy or Python scalar into a plain JSON value (str, int, float or bool)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, str):
        return value
    raise ValueError(f"{what}: value {value!r} of type {type(value).__name__} cannot be stored in a model file "
                     "(only strings, numbers and booleans can)")
