"""The ``nimbrel`` command line (also ``python -m nimbrel``).

Subcommands::

    nimbrel train DATA.csv --target COLUMN [--task classification|regression]
                  [--valid VALID.csv] [--early-stopping-rounds N] [--drop COLUMN ...]
                  [--param NAME=VALUE ...] [--quiet] --output MODEL
    nimbrel predict MODEL DATA.csv --output OUT.csv
    nimbrel evaluate MODEL DATA.csv [--target COLUMN]
    nimbrel importance MODEL [--top N] [--plot FILE.png]
    nimbrel explain MODEL DATA.csv --output OUT.csv [--plot FILE.png --row I]

CSV files are read with pandas. For training, every column other than the
target and the ``--drop`` columns is a feature; columns that are not numeric
(strings) are used as categorical features, with a warning for those that
look like identifiers. Prediction files must hold the model's feature columns
(found by name; other columns are ignored). Without ``--task``, a non-numeric
target, or a numeric one whose values are at most ten distinct whole numbers,
means classification.

Errors print one line on standard error and exit with status 1 (2 for usage
errors); Ctrl-C exits with status 130. Output files (models, CSV files,
charts) appear whole or not at all: an interrupted command leaves the old
file, or none, under the output's name.
"""

from __future__ import annotations

import argparse
import sys
import time
import warnings
from pathlib import Path

from ._files import replaced_atomically

_MAX_CLASS_VALUES = 10
# A text column with at least this many distinct values, distinct in more
# than this share of its rows, looks like an identifier or free text.
_ID_MIN_VALUES = 50
_ID_DISTINCT_SHARE = 0.5
_LIST_PARAMS = ("monotone", "categorical")


class CliError(Exception):
    """An error reported to the user as one line, without a traceback."""


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# ----------------------------------------------------------------- reading
def _positive_int(text):
    """argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


def _read_csv(path, categorical_text_columns=()):
    """Read a CSV file; ``categorical_text_columns`` are read as text."""
    import pandas as pd

    path = Path(path)
    if not path.is_file():
        raise CliError(f"{path}: no such file")
    try:
        header = pd.read_csv(path, nrows=0).columns
        dtype = {name: str for name in categorical_text_columns if name in header}
        frame = pd.read_csv(path, dtype=dtype or None)
    except (pd.errors.ParserError, pd.errors.EmptyDataError, UnicodeDecodeError) as exc:
        raise CliError(f"{path}: cannot read as CSV ({str(exc).strip().splitlines()[0]})") from None
    if frame.shape[0] == 0:
        raise CliError(f"{path}: no data rows")
    return frame


def _missing_column(path, name, frame):
    shown = ", ".join(map(str, frame.columns[:12])) + (", ..." if frame.shape[1] > 12 else "")
    return CliError(f"{path}: no column {name!r} (columns: {shown})")


def _is_text(series):
    from pandas.api.types import is_bool_dtype, is_numeric_dtype

    return not (is_numeric_dtype(series.dtype) or is_bool_dtype(series.dtype)
                or str(series.dtype) == "category")


def _training_features(frame):
    """Feature table for training: text columns become category columns.

    Warns about text columns with a different value in most rows (an
    identifier, free text): as categorical features they can only tell the
    training rows apart, and at prediction time their values are new, which
    predicts like a missing value, unlike anything seen in training.
    """
    frame = frame.copy()
    for name in frame.columns:
        if _is_text(frame[name]):
            values = frame[name].dropna()
            distinct = values.nunique()
            if distinct >= _ID_MIN_VALUES and distinct > _ID_DISTINCT_SHARE * len(values):
                warnings.warn(f"column {name!r} holds {distinct:,} distinct texts in {len(values):,} rows, like an "
                              "identifier: as a categorical feature it cannot carry over to new rows, whose "
                              f"unseen values predict like missing ones; leave it out with --drop {name}",
                              UserWarning, stacklevel=2)
            frame[name] = frame[name].astype("category")
    return frame


def _dropped_columns(items, frame, path, target):
    """The columns named by the --drop items (comma-separated names allowed), checked against ``frame``."""
    names = [name.strip() for item in items or [] for name in item.split(",") if name.strip()]
    for name in names:
        if name == target:
            raise CliError(f"--drop {name}: that is the target column")
        if name not in frame.columns:
            raise _missing_column(path, name, frame)
    return names


def _model_features(model, frame, path):
    """The model's feature columns of ``frame``, by name (or all columns for a model fitted without names)."""
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        if frame.shape[1] != model.n_features_in_:
            raise CliError(f"{path}: the model was fitted without column names and expects "
                           f"{model.n_features_in_} columns, got {frame.shape[1]}")
        return frame
    for name in names:
        if name not in frame.columns:
            raise _missing_column(path, name, frame)
    return frame[list(names)]


def _text_category_columns(model):
    """Names of the model's categorical columns whose categories are strings."""
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        return []
    return [names[j] for j, cats in model.categories_.items() if cats and isinstance(cats[0], str)]


def _load(path):
    from .estimators import load_model

    if not Path(path).is_file():
        raise CliError(f"{path}: no such file")
    return load_model(path)


def _read_for_model(model, path):
    frame = _read_csv(path, _text_category_columns(model))
    return frame, _model_features(model, frame, path)


# ----------------------------------------------------------------- helpers
def _infer_task(y):
    """Task and reason for a target column when --task is not given."""
    import numpy as np

    if _is_text(y) or y.dtype == bool:
        return "classification", "the target is not numeric"
    values = y.to_numpy(dtype=float)
    distinct = np.unique(values)
    if len(distinct) <= _MAX_CLASS_VALUES and np.all(distinct == np.round(distinct)):
        return "classification", f"the target has {len(distinct)} distinct whole-number values"
    return "regression", "the target is numeric with many distinct values"


def _parse_value(text):
    """The Python value of a --param value: list (commas), None, bool, int, float or text."""
    if "," in text:
        return [_parse_value(part) for part in text.split(",") if part.strip()]
    text = text.strip()
    lowered = text.lower()
    if lowered in ("none", "null"):
        return None
    if lowered in ("true", "false"):
        return lowered == "true"
    for convert in (int, float):
        try:
            return convert(text)
        except ValueError:
            pass
    return text


def _parse_params(items, estimator_class):
    """Estimator parameters from the --param NAME=VALUE items."""
    known = estimator_class().get_params()
    params = {}
    for item in items or []:
        name, sep, value = item.partition("=")
        name = name.strip()
        if not sep or not name:
            raise CliError(f"--param expects NAME=VALUE, got {item!r}")
        if name not in known:
            raise CliError(f"unknown parameter {name!r} for {estimator_class.__name__} "
                           f"(known: {', '.join(sorted(known))})")
        parsed = _parse_value(value)
        if name in _LIST_PARAMS and parsed is not None and not isinstance(parsed, list):
            parsed = [parsed]
        params[name] = parsed
    return params


def _metrics(model, X, y):
    """Held-out metrics as (name, value) pairs."""
    import numpy as np
    from sklearn import metrics

    if hasattr(model, "classes_"):
        y = y.to_numpy()
        unknown = ~np.isin(y, model.classes_)
        if unknown.any():
            raise CliError(f"the target holds labels the model has not seen: {sorted(set(y[unknown].tolist()))[:5]}")
        proba = model.predict_proba(X)
        result = [("accuracy", metrics.accuracy_score(y, model.classes_[proba.argmax(axis=1)])),
                  ("log loss", metrics.log_loss(y, proba, labels=model.classes_))]
        if len(model.classes_) == 2 and len(np.unique(y)) == 2:
            result.append(("ROC AUC", metrics.roc_auc_score(y == model.classes_[1], proba[:, 1])))
        return result
    pred = model.predict(X)
    y = y.to_numpy(dtype=float)
    return [("RMSE", float(np.sqrt(metrics.mean_squared_error(y, pred)))),
            ("MAE", metrics.mean_absolute_error(y, pred)),
            ("R^2", metrics.r2_score(y, pred))]


def _format_metrics(pairs):
    return "  ".join(f"{name} {value:.4f}" for name, value in pairs)


def _target(frame, name, path, task):
    """The target column, checked to exist (and to be numeric for regression)."""
    if name not in frame.columns:
        raise _missing_column(path, name, frame)
    y = frame[name]
    if task == "regression" and _is_text(y):
        raise CliError(f"{path}: target column {name!r} is not numeric; regression needs a numeric target "
                       "(use --task classification)")
    return y


def _progress_reporter(total):
    """A tqdm bar on a terminal, plain lines otherwise."""
    from . import _progress

    if sys.stderr.isatty():
        return _progress.BarProgress(total)
    return _progress.LineProgress(total, every=max(1, total // 10), stream=sys.stderr, prefix="training:",
                                  interval=5.0)


def _save_plot(ax, path):
    with replaced_atomically(path) as tmp:
        ax.figure.savefig(tmp, dpi=120)
    print(f"plot written to {path}")


def _write_csv(frame, path):
    with replaced_atomically(path) as tmp:
        frame.to_csv(tmp, index=False)


def _use_agg():
    try:
        import matplotlib
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'nimbrel[plot]'") from None
    matplotlib.use("Agg")


# ------------------------------------------------------------- subcommands
def cmd_train(args):
    """Train a model on a CSV file and save it."""
    from .estimators import NimbrelClassifier, NimbrelRegressor

    frame = _read_csv(args.data)
    y = _target(frame, args.target, args.data, args.task)
    if args.task:
        task, reason = args.task, "given"
    else:
        task, reason = _infer_task(y.dropna())
    y = _target(frame, args.target, args.data, task)
    keep = y.notna().to_numpy()
    if not keep.all():
        print(f"dropped {int((~keep).sum())} rows whose target is missing")
    if not keep.any():
        raise CliError(f"{args.data}: the target column {args.target!r} has no values")
    dropped = _dropped_columns(args.drop, frame, args.data, args.target)
    X = _training_features(frame.drop(columns=[args.target, *dropped])[keep])
    if X.shape[1] == 0:
        raise CliError(f"{args.data}: no feature columns besides the target {args.target!r}")
    y = y[keep]
    estimator_class = NimbrelClassifier if task == "classification" else NimbrelRegressor
    model = estimator_class(**_parse_params(args.param, estimator_class))

    fit_kwargs = {}
    valid = None
    if args.valid:
        text_columns = [name for name in X.columns if str(X[name].dtype) == "category"]
        valid_frame = _read_csv(args.valid, text_columns)
        y_valid = _target(valid_frame, args.target, args.valid, task)
        keep_valid = y_valid.notna().to_numpy()
        X_valid = _model_like_features(X, valid_frame[keep_valid], args.valid)
        valid = (X_valid, y_valid[keep_valid])
        fit_kwargs.update(eval_set=(X_valid, valid[1].to_numpy()), early_stopping_rounds=args.early_stopping_rounds)

    n_categorical = sum(str(t) == "category" for t in X.dtypes)
    print(f"task: {task} ({reason}); {X.shape[0]} rows, {X.shape[1]} features "
          f"({n_categorical} categorical)" + (f", {len(valid[1])} validation rows" if valid else ""))
    reporter = None if args.quiet else _progress_reporter(model.get_params()["n_estimators"])
    rounds_run = [0]

    def count(round_index, _val_loss):
        rounds_run[0] = round_index + 1

    start = time.perf_counter()
    try:
        model.fit(X, y.to_numpy(), callbacks=[count, reporter], **fit_kwargs)
    finally:
        if reporter is not None:
            reporter.close()
    summary = f"ran {rounds_run[0]} rounds in {time.perf_counter() - start:.1f}s"
    if model.best_iteration_ is not None:
        summary += f"; early stopping kept {model.n_iter_} trees (best round {model.best_iteration_ + 1})"
    print(summary)
    if valid is not None:
        print("validation: " + _format_metrics(_metrics(model, *valid)))
    model.save_model(args.output, metadata={"target": str(args.target), "task": task})
    print(f"model saved to {args.output}")
    return 0


def _model_like_features(X_train, frame, path):
    """Columns of ``frame`` named like the training features, in the same order."""
    for name in X_train.columns:
        if name not in frame.columns:
            raise _missing_column(path, name, frame)
    return frame[list(X_train.columns)]


def cmd_predict(args):
    """Write predictions (and class probabilities) for a CSV file."""
    import pandas as pd

    model = _load(args.model)
    _, X = _read_for_model(model, args.data)
    out = pd.DataFrame({"prediction": model.predict(X)})
    if hasattr(model, "classes_"):
        proba = model.predict_proba(X)
        for k, label in enumerate(model.classes_):
            out[f"proba_{label}"] = proba[:, k]
    _write_csv(out, args.output)
    print(f"wrote {len(out)} predictions to {args.output}")
    return 0


def cmd_evaluate(args):
    """Print held-out metrics of a model on a CSV file holding the target."""
    model = _load(args.model)
    target = args.target or getattr(model, "metadata_", {}).get("target")
    if target is None:
        raise CliError("the model file names no target column; pass --target")
    frame, X = _read_for_model(model, args.data)
    y = _target(frame, target, args.data, "classification" if hasattr(model, "classes_") else "regression")
    keep = y.notna().to_numpy()
    print(f"held-out ({int(keep.sum())} rows of {args.data}): " + _format_metrics(_metrics(model, X[keep], y[keep])))
    return 0


def cmd_importance(args):
    """Print the feature importances (and plot them)."""
    import numpy as np

    from .plotting import feature_names, plot_importance

    model = _load(args.model)
    names = feature_names(model)
    gain, coef, pairs = model.feature_importances_, model.coefficient_importances_, model.pair_importances_
    order = np.argsort(-gain, kind="stable")[: args.top]
    width = max(len("feature"), *(len(names[j]) for j in order))
    print(f"{'rank':>4}  {'feature':<{width}}  {'gain':>8}  {'coefficient':>11}")
    for rank, j in enumerate(order, 1):
        print(f"{rank:>4}  {names[j]:<{width}}  {gain[j]:>8.4f}  {coef[j]:>11.4f}")
    flat = np.argsort(-pairs, axis=None, kind="stable")[:5]
    top_pairs = [(i, j) for i, j in zip(*np.unravel_index(flat, pairs.shape)) if pairs[i, j] > 0]
    if top_pairs:
        print("strongest pairs: " + ", ".join(f"{names[i]} x {names[j]} ({pairs[i, j]:.3f})" for i, j in top_pairs))
    if args.plot:
        _use_agg()
        _save_plot(plot_importance(model, top=args.top), args.plot)
    return 0


def cmd_explain(args):
    """Write per-row contributions (and plot one row)."""
    import pandas as pd

    from .plotting import feature_names, plot_explanation

    model = _load(args.model)
    _, X = _read_for_model(model, args.data)
    if args.plot and not 0 <= args.row < len(X):
        raise CliError(f"--row {args.row}: expected a row number in [0, {len(X)})")
    contributions = model.explain(X)
    out = pd.DataFrame(contributions, columns=feature_names(model) + ["remainder"])
    out["raw_score"] = model.predict_raw(X)
    _write_csv(out, args.output)
    print(f"wrote contributions of {len(out)} rows to {args.output}")
    if args.plot:
        _use_agg()
        _save_plot(plot_explanation(model, X, row=args.row), args.plot)
    return 0


# ------------------------------------------------------------------ parser
def build_parser():
    """The argument parser of the command line."""
    from . import __version__

    parser = _Parser(prog="nimbrel", description="Gradient-boosted trees with oblique pair splits.")
    parser.add_argument("--version", action="version", version=f"nimbrel {__version__}")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    p = sub.add_parser("train", help="train a model on a CSV file")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--target", required=True, metavar="COLUMN", help="name of the target column")
    p.add_argument("--task", choices=("classification", "regression"),
                   help="default: classification for a non-numeric target or one with few whole-number values")
    p.add_argument("--valid", metavar="VALID.csv", help="validation file for early stopping")
    p.add_argument("--early-stopping-rounds", type=_positive_int, default=10, metavar="N",
                   help="with --valid: stop after N rounds without improvement (default 10)")
    p.add_argument("--param", action="append", metavar="NAME=VALUE",
                   help="estimator parameter, e.g. n_estimators=200 or monotone=1,0,-1 (repeatable)")
    p.add_argument("--drop", action="append", metavar="COLUMN",
                   help="column that is not a feature, e.g. an identifier (repeatable; or COL1,COL2)")
    p.add_argument("--quiet", action="store_true", help="no progress output")
    p.add_argument("--output", required=True, metavar="MODEL", help="model file to write")
    p.set_defaults(run=cmd_train)

    p = sub.add_parser("predict", help="predict a CSV file")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--output", required=True, metavar="OUT.csv")
    p.set_defaults(run=cmd_predict)

    p = sub.add_parser("evaluate", help="held-out metrics on a CSV file holding the target")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--target", metavar="COLUMN", help="default: the target the model was trained on")
    p.set_defaults(run=cmd_evaluate)

    p = sub.add_parser("importance", help="feature importances")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("--top", type=_positive_int, default=20, metavar="N", help="features shown (default 20)")
    p.add_argument("--plot", metavar="FILE.png", help="also draw a bar chart")
    p.set_defaults(run=cmd_importance)

    p = sub.add_parser("explain", help="per-row feature contributions")
    p.add_argument("model", metavar="MODEL")
    p.add_argument("data", metavar="DATA.csv")
    p.add_argument("--output", required=True, metavar="OUT.csv")
    p.add_argument("--plot", metavar="FILE.png", help="also draw the contributions of one row")
    p.add_argument("--row", type=int, default=0, metavar="I", help="row drawn by --plot (default 0)")
    p.set_defaults(run=cmd_explain)
    return parser


def _one_line(exc):
    if isinstance(exc, OSError) and exc.strerror:
        text = f"{exc.filename}: {exc.strerror}" if exc.filename else exc.strerror
    else:
        text = str(exc).strip() or type(exc).__name__
    text = text.splitlines()[0]
    return text if len(text) <= 300 else text[:297] + "..."


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"nimbrel: warning: {str(message).splitlines()[0]}", file=sys.stderr)


def main(argv=None):
    """Run the command line; returns the exit status.

    Parameters
    ----------
    argv : list of str, default=None
        Arguments without the program name; ``sys.argv[1:]`` when None.

    Returns
    -------
    status : int
        0 on success, 1 on an error, 2 on a usage error, 130 when interrupted.
    """
    try:
        args = build_parser().parse_args(argv)
        warnings.showwarning = _show_warning
        return args.run(args)
    except KeyboardInterrupt:
        print("\nnimbrel: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # every failure is reported as one line, never a traceback
        print(f"nimbrel: error: {_one_line(exc)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
