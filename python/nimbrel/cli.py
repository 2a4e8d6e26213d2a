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
import os
import sys
import time
import warnings

from . import _csv
from ._cli_input import (CliError, class_labels, dropped_columns, infer_task, load_model_file, model_like_features,
                         no_target_values, read_for_model, target_column, text_columns, training_features)
from ._cli_output import check_outputs, check_plot, report, save_plot, unused_name, write_csv

_LIST_PARAMS = ("monotone", "categorical")
_EARLY_STOPPING_ROUNDS = 10


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


# --------------------------------------------------------------- arguments
def _positive_int(text):
    """argparse type: an integer of at least 1."""
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


# ----------------------------------------------------------------- helpers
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


def _param_items(items, known, owner=""):
    """(name, value text) of each --param NAME=VALUE item; malformed items and names not in ``known`` are refused."""
    pairs = []
    for item in items or []:
        name, sep, value = item.partition("=")
        name = name.strip()
        if not sep or not name:
            raise CliError(f"--param expects NAME=VALUE, got {item!r}")
        if name not in known:
            raise CliError(f"unknown parameter {name!r}{owner} (known: {', '.join(sorted(known))})")
        pairs.append((name, value))
    return pairs


def _check_param_names(items, task):
    """Refuse malformed --param items and unknown names before any file is read.

    Without --task the names either estimator knows pass here; the chosen
    one checks them again once the task is inferred.
    """
    from .estimators import NimbrelClassifier, NimbrelRegressor

    known = {"classification": set(NimbrelClassifier().get_params()),
             "regression": set(NimbrelRegressor().get_params())}
    _param_items(items, known[task] if task else known["classification"] | known["regression"])


def _parse_params(items, estimator_class):
    """Estimator parameters from the --param NAME=VALUE items."""
    params = {}
    for name, value in _param_items(items, estimator_class().get_params(), f" for {estimator_class.__name__}"):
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


def _progress_reporter(total):
    """A tqdm bar on a terminal, plain lines otherwise."""
    from . import _progress

    if sys.stderr.isatty():
        return _progress.BarProgress(total)
    return _progress.LineProgress(total, every=max(1, total // 10), stream=sys.stderr, prefix="training:",
                                  interval=5.0)


# ------------------------------------------------------------- subcommands
def cmd_train(args):
    """Train a model on a CSV file and save it."""
    from .estimators import NimbrelClassifier, NimbrelRegressor

    check_outputs([args.output], [args.data, args.valid])
    _check_param_names(args.param, args.task)
    if args.early_stopping_rounds is not None and not args.valid:
        warnings.warn("--early-stopping-rounds has no effect without --valid", UserWarning, stacklevel=2)
    frame = _csv.read_csv(args.data)
    y = target_column(frame, args.target, args.data, "numbers" if args.task == "regression" else "infer")
    keep = y.notna().to_numpy()
    if not keep.any():
        raise no_target_values(args.data, args.target)
    if args.task:
        task, reason = args.task, "given"
    else:
        task, reason = infer_task(y[keep])
    if not keep.all():
        print(f"dropped {int((~keep).sum())} rows whose target is missing")
    dropped = dropped_columns(args.drop, frame, args.data, args.target)
    X = training_features(frame.drop(columns=[args.target, *dropped])[keep], args.data)
    if X.shape[1] == 0:
        raise CliError(f"{args.data}: no feature columns besides the target {args.target!r}")
    y = class_labels(y[keep]) if task == "classification" else y[keep]
    estimator_class = NimbrelClassifier if task == "classification" else NimbrelRegressor
    model = estimator_class(**_parse_params(args.param, estimator_class))
    if args.quiet:
        model.set_params(verbose=0)

    fit_kwargs = {}
    valid = None
    if args.valid:
        text_labels = _csv.is_text(y)
        as_text = [name for name in X.columns if str(X[name].dtype) == "category"]
        if text_labels:
            as_text.append(args.target)
        valid_frame = _csv.read_csv(args.valid, as_text)
        y_valid = target_column(valid_frame, args.target, args.valid, "text" if text_labels else "numbers")
        keep_valid = y_valid.notna().to_numpy()
        if not keep_valid.any():
            raise no_target_values(args.valid, args.target)
        X_valid = model_like_features(X, valid_frame[keep_valid], args.valid)
        y_valid = y_valid[keep_valid]
        valid = (X_valid, class_labels(y_valid) if task == "classification" else y_valid)
        fit_kwargs.update(eval_set=(X_valid, valid[1].to_numpy()),
                          early_stopping_rounds=args.early_stopping_rounds or _EARLY_STOPPING_ROUNDS)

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


def cmd_predict(args):
    """Write predictions (and class probabilities) for a CSV file."""
    import pandas as pd

    check_outputs([args.output], [args.model, args.data])
    model = load_model_file(args.model)
    _, X = read_for_model(model, args.data)
    out = pd.DataFrame({"prediction": model.predict(X)})
    if hasattr(model, "classes_"):
        proba = model.predict_proba(X)
        for k, label in enumerate(model.classes_):
            out[f"proba_{label}"] = proba[:, k]
    write_csv(out, args.output)
    report(f"wrote {len(out)} predictions to {args.output}", args.output)
    return 0


def cmd_evaluate(args):
    """Print held-out metrics of a model on a CSV file holding the target."""
    model = load_model_file(args.model)
    target = args.target or getattr(model, "metadata_", {}).get("target")
    if target is None:
        raise CliError("the model file names no target column; pass --target")
    frame, X = read_for_model(model, args.data, target)
    classification = hasattr(model, "classes_")
    y = target_column(frame, target, args.data, "text" if target in text_columns(model, target) else "numbers")
    keep = y.notna().to_numpy()
    if not keep.any():
        raise no_target_values(args.data, target)
    y = class_labels(y[keep]) if classification else y[keep]
    print(f"held-out ({int(keep.sum())} rows of {args.data}): " + _format_metrics(_metrics(model, X[keep], y)))
    return 0


def cmd_importance(args):
    """Print the feature importances (and plot them)."""
    import numpy as np

    from .plotting import feature_names, plot_importance

    if args.plot:
        check_plot(args.plot)
        check_outputs([args.plot], [args.model])
    model = load_model_file(args.model)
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
        save_plot(plot_importance(model, top=args.top), args.plot)
    return 0


def cmd_explain(args):
    """Write per-row contributions (and plot one row)."""
    import pandas as pd

    from .plotting import feature_names, plot_explanation

    if args.row is not None and not args.plot:
        raise CliError("--row chooses the row that --plot draws; pass --plot as well")
    row = 0 if args.row is None else args.row
    if args.plot:
        check_plot(args.plot)
    check_outputs([args.output, args.plot], [args.model, args.data])
    model = load_model_file(args.model)
    _, X = read_for_model(model, args.data)
    if args.plot and not 0 <= row < len(X):
        raise CliError(f"--row {row}: expected a row number in [0, {len(X)})")
    contributions = model.explain(X)
    names = feature_names(model)
    # The two extra columns take names no feature has.
    remainder, raw_score = unused_name("remainder", names), unused_name("raw_score", names)
    out = pd.DataFrame(contributions, columns=names + [remainder])
    out[raw_score] = model.predict_raw(X)
    write_csv(out, args.output)
    report(f"wrote contributions of {len(out)} rows to {args.output}", args.output)
    if args.plot:
        save_plot(plot_explanation(model, X, row=row), args.plot)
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
    p.add_argument("--early-stopping-rounds", type=_positive_int, metavar="N",
                   help=f"with --valid: stop after N rounds without improvement (default {_EARLY_STOPPING_ROUNDS})")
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
    p.add_argument("--row", type=int, metavar="I", help="row drawn by --plot (default 0)")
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
        status = args.run(args)
        sys.stdout.flush()  # here, so that a reader that went away is seen below and not at exit
        return status
    except KeyboardInterrupt:
        print("\nnimbrel: interrupted", file=sys.stderr)
        return 130
    except BrokenPipeError:
        # The reader of the output went away (| head): stop quietly, as command-line tools do.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 141
    except Exception as exc:  # every failure is reported as one line, never a traceback
        print(f"nimbrel: error: {_one_line(exc)}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
