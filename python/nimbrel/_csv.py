"""CSV input of the command line: one type per column, and clear messages.

pandas reads a column as numbers only when every cell is a number (or one of
its own missing-value spellings such as "NA"), so a "?" or "unknown" marking
a missing value turns a numeric column into text, which training would then
use as categories: the ages 18 and 39 as two unrelated labels, and every age
unseen in training as missing. A column whose other cells all spell a
missing value (see ``MISSING_MARKERS``) is therefore read as numbers here,
those cells as missing values, with a warning that names them. Any other
text keeps the column text (a level such as "3+" is a category, not a
missing number).
"""

from __future__ import annotations

import warnings
from pathlib import Path

# Cell texts (compared without case and surrounding spaces) that mark a
# missing value, besides those pandas already reads as missing.
MISSING_MARKERS = frozenset({"?", "??", "-", "--", ".", "na", "n/a", "nan", "null", "none", "unknown", "missing",
                             "#n/a", "#value!", "#div/0!", "#ref!", "#num!", "#name?"})


def read_csv(path, text_columns=()):
    """Read a CSV file as a DataFrame; ``text_columns`` are read as text.

    Every column is typed from all of its cells (not chunk by chunk), and
    duplicate column names are refused rather than renamed.
    """
    import pandas as pd

    path = Path(path)
    if not path.exists():
        raise ValueError(f"{path}: no such file")
    if path.is_dir():
        raise ValueError(f"{path}: is a folder, not a CSV file")
    try:
        header = pd.read_csv(path, header=None, nrows=1, dtype=str, keep_default_na=False).iloc[0].tolist()
        # Blank names are left to pandas, which numbers them ("Unnamed: 0", ...).
        repeated = sorted({name for name in header if name.strip() and header.count(name) > 1})
        if repeated:
            raise ValueError(f"{path}: column names used more than once: {', '.join(map(repr, repeated))}")
        dtype = {name: str for name in text_columns if name in header}
        frame = pd.read_csv(path, dtype=dtype or None, low_memory=False)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as exc:
        raise ValueError(f"{path}: cannot read as CSV ({str(exc).strip().splitlines()[0]})") from None
    if frame.shape[0] == 0:
        raise ValueError(f"{path}: no data rows")
    return frame


def is_text(series):
    """True for a column that is neither numeric, boolean nor categorical."""
    from pandas.api.types import is_bool_dtype, is_numeric_dtype

    return not (is_numeric_dtype(series.dtype) or is_bool_dtype(series.dtype) or str(series.dtype) == "category")


def numbers_in_text(series, what, *, required=False):
    """The numbers of a text column whose other cells all mark a missing value, or None.

    The marker cells become missing values, with a warning that names
    ``what`` (the column and file) and the markers. A column with other
    text (or without any number) gives None, or a ValueError that names the
    text when ``required`` (the column must be numeric).
    """
    import numpy as np
    import pandas as pd

    present = series.dropna()
    numbers = pd.to_numeric(present, errors="coerce")
    other = present[numbers.isna()].astype(str)
    is_marker = other.str.strip().str.lower().isin(MISSING_MARKERS)
    if is_marker.all() and (numbers.notna().any() or required):
        if len(other):
            cells = "cell that marks" if len(other) == 1 else "cells that mark"
            texts = ", ".join(map(repr, sorted(set(other))))
            warnings.warn(f"{what}: {len(other):,} {cells} a missing value ({texts}) read as missing",
                          UserWarning, stacklevel=2)
        return pd.to_numeric(series, errors="coerce").astype(np.float64)
    if required:
        texts = sorted(set(other[~is_marker]))
        shown = ", ".join(map(repr, texts[:3])) + (", ..." if len(texts) > 3 else "")
        raise ValueError(f"{what}: expected numbers, found text such as {shown}")
    return None
