"""Command-line input: the features and targets of CSV files, checked against each other and a model.

Used by :mod:`nimbrel.cli`; reading the files themselves is :mod:`nimbrel._csv`.
"""

from __future__ import annotations

import warnings
from pathlib import Path

from . import _csv

_MAX_CLASS_VALUES = 10
# A text column with at least this many distinct values, distinct in more
# than this share of its rows, looks like an identifier or free text.
_ID_MIN_VALUES = 50
_ID_DISTINCT_SHARE = 0.5


class CliError(Exception):
    """An error reported to the user as one line, without a traceback."""


def missing_column(path, name, frame):
    shown = ", ".join(map(str, frame.columns[:12])) + (", ..." if frame.shape[1] > 12 else "")
    return CliError(f"{path}: no column {name!r} (columns: {shown})")


def training_features(frame, path):
    """Feature table for training: text columns become numbers or category columns.

    A text column of numbers whose other cells mark missing values is read
    as numbers (see ``_csv``). Warns about text columns with a different value in most rows
    (an identifier, free text): as categorical features they can only tell
    the training rows apart, and at prediction time their values are new,
    which predicts like a missing value, unlike anything seen in training.
    """
    frame = frame.copy()
    for name in frame.columns:
        if not _csv.is_text(frame[name]):
            continue
        numbers = _csv.numbers_in_text(frame[name], f"column {name!r} of {path}")
        if numbers is not None:
            frame[name] = numbers
            continue
        values = frame[name].dropna()
        distinct = values.nunique()
        if distinct >= _ID_MIN_VALUES and distinct > _ID_DISTINCT_SHARE * len(values):
            warnings.warn(f"column {name!r} holds {distinct:,} distinct texts in {len(values):,} rows, like an "
                          "identifier: as a categorical feature it cannot carry over to new rows, whose "
                          f"unseen values predict like missing ones; leave it out with --drop {name}",
                          UserWarning, stacklevel=2)
        frame[name] = frame[name].astype("category")
    return frame


def dropped_columns(items, frame, path, target):
    """The columns named by the --drop items, checked against ``frame``.

    An item that is not a column name is read as comma-separated names.
    """
    names = []
    for item in items or []:
        names += [item] if item in frame.columns else [name.strip() for name in item.split(",") if name.strip()]
    for name in names:
        if name == target:
            raise CliError(f"--drop {name}: that is the target column")
        if name not in frame.columns:
            raise missing_column(path, name, frame)
    return names


def feature_columns(frame, names, numeric, path):
    """The columns ``names`` of ``frame``, in that order, each checked to exist; those among ``numeric`` that
    were read as text are turned into numbers (or a clear error)."""
    for name in names:
        if name not in frame.columns:
            raise missing_column(path, name, frame)
    frame = frame[list(names)]
    text = [name for name in numeric if _csv.is_text(frame[name])]
    if not text:
        return frame
    frame = frame.copy()
    for name in text:
        frame[name] = _csv.numbers_in_text(frame[name], f"column {name!r} of {path}", required=True)
    return frame


def model_features(model, frame, path):
    """The model's feature columns of ``frame``, by name (or all columns for a model fitted without names)."""
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        if frame.shape[1] != model.n_features_in_:
            raise CliError(f"{path}: the model was fitted without column names and expects "
                           f"{model.n_features_in_} columns, got {frame.shape[1]}")
        return frame
    numeric = [name for j, name in enumerate(names) if j not in model.categories_]
    return feature_columns(frame, names, numeric, path)


def text_columns(model, target=None):
    """Columns to read as text for ``model``: categorical ones with text categories, and a text target."""
    names = getattr(model, "feature_names_in_", None)
    columns = [] if names is None else [names[j] for j, cats in model.categories_.items()
                                        if cats and isinstance(cats[0], str)]
    classes = getattr(model, "classes_", None)
    if target is not None and classes is not None and classes.dtype.kind in "OUS":
        columns.append(target)
    return columns


def read_for_model(model, path, target=None):
    frame = _csv.read_csv(path, text_columns(model, target))
    return frame, model_features(model, frame, path)


def load_model_file(path):
    from .estimators import load_model

    if not Path(path).is_file():
        raise CliError(f"{path}: no such file")
    return load_model(path)


def infer_task(y):
    """Task and reason for a target column when --task is not given."""
    import numpy as np

    if _csv.is_text(y) or y.dtype == bool:
        return "classification", "the target is not numeric"
    values = y.to_numpy(dtype=float)
    distinct = np.unique(values)
    if len(distinct) <= _MAX_CLASS_VALUES and np.all(distinct == np.round(distinct)):
        return "classification", f"the target has {len(distinct)} distinct whole-number values"
    return "regression", "the target is numeric with many distinct values"


def target_column(frame, name, path, labels="infer"):
    """The target column, checked to exist and to hold no infinity.

    ``labels`` says what the column must hold: "numbers" (regression, or a
    classifier with numeric labels): cells that mark a missing value become
    missing, other text is an error; "text": class labels kept as text,
    whatever they look like; "infer": numbers when the column is numbers
    and missing-value markers, text otherwise.
    """
    import numpy as np

    if name not in frame.columns:
        raise missing_column(path, name, frame)
    y = frame[name]
    what = f"{path}: target column {name!r}"
    if _csv.is_text(y) and labels != "text":
        numbers = _csv.numbers_in_text(y, what, required=labels == "numbers")
        if numbers is not None:
            y = numbers
    if not _csv.is_text(y) and y.dtype != bool and np.isinf(y.to_numpy(dtype=float, na_value=np.nan)).any():
        raise CliError(f"{what} holds infinite values")
    return y


def class_labels(y):
    """Present class labels; whole numbers read as floats (a column with a missing cell) become integers."""
    import numpy as np

    if y.dtype.kind == "f" and np.all(y.to_numpy() == np.round(y.to_numpy())):
        return y.astype(np.int64)
    return y


def no_target_values(path, name):
    return CliError(f"{path}: the target column {name!r} has no values")


def model_like_features(X_train, frame, path):
    """Columns of ``frame`` named like the training features, in the same order."""
    numeric = [name for name in X_train.columns if str(X_train[name].dtype) != "category"]
    return feature_columns(frame, X_train.columns, numeric, path)
