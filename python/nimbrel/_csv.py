"""CSV input of the command line: one type per column, and clear messages.

pandas reads a column as numbers only when every cell is a number, so one
stray cell (a "?" for a missing value, a typo) turns a numeric column into
text, which training would then use as categories: the ages 18 and 39 as two
unrelated labels, and every age unseen in training as missing. Columns that
hold numbers in most cells are therefore read as numbers here, their few
other cells as missing values, with a warning that names them.
"""

from __future__ import annotations

import warnings
from pathlib import Path

# A text column is read as numbers when at least this share of its present
# cells are numbers and the other cells take at most _MAX_OTHER_TEXTS
# distinct values (markers such as "?", "n/a" or "-").
_NUMBER_SHARE = 0.5
_MAX_OTHER_TEXTS = 3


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
        repeated = sorted({name for name in header if header.count(name) > 1})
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


def numbers_in_text(series, what, *, required=False, number_share=_NUMBER_SHARE):
    """The numbers of a text column whose cells are mostly numbers, or None.

    "Mostly" means at least ``number_share`` of the present cells, the others
    taking at most three distinct values. The cells that are not numbers
    become missing values, with a warning that names ``what`` (the column
    and file) and those cells. A column with too few numbers gives None, or
    a ValueError when ``required`` (the column must be numeric).
    """
    import numpy as np
    import pandas as pd

    present = series.dropna()
    numbers = pd.to_numeric(present, errors="coerce")
    other = present[numbers.isna()].astype(str)
    texts = sorted(set(other))
    if len(present) and len(other) <= (1 - number_share) * len(present) and len(texts) <= _MAX_OTHER_TEXTS:
        if len(other):
            cells = "cell that is" if len(other) == 1 else "cells that are"
            warnings.warn(f"{what}: {len(other):,} {cells} not a number ({', '.join(map(repr, texts))}) read as "
                          "missing", UserWarning, stacklevel=2)
        return pd.to_numeric(series, errors="coerce").astype(np.float64)
    if required:
        shown = ", ".join(map(repr, texts[:3])) + (", ..." if len(texts) > 3 else "")
        raise ValueError(f"{what}: expected numbers, found text such as {shown}")
    return None
