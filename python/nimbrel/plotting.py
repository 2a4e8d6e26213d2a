"""Bar charts of importances and of one row's explanation (needs matplotlib: ``pip install nimbrel[plot]``)."""

from __future__ import annotations

import numpy as np


def _pyplot():
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'nimbrel[plot]'") from None
    return plt


def feature_names(model):
    """Column names of a fitted estimator (``x0``, ``x1``, ... when it was fitted without names).

    Parameters
    ----------
    model : NimbrelClassifier or NimbrelRegressor
        A fitted estimator.

    Returns
    -------
    names : list of str
        One name per feature.
    """
    names = getattr(model, "feature_names_in_", None)
    if names is None:
        return [f"x{j}" for j in range(model.n_features_in_)]
    return [str(n) for n in names]


def _barh(ax, labels, values, title, xlabel):
    positions = np.arange(len(values))[::-1]
    colors = ["#3b75af" if v >= 0 else "#c44e52" for v in values]
    ax.barh(positions, values, color=colors)
    ax.set_yticks(positions, labels)
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.figure.tight_layout()
    return ax


def plot_importance(model, kind="gain", top=20, ax=None):
    """Horizontal bar chart of the largest feature importances.

    Parameters
    ----------
    model : NimbrelClassifier or NimbrelRegressor
        A fitted estimator.
    kind : {"gain", "coefficient"}, default="gain"
        ``feature_importances_`` or ``coefficient_importances_``.
    top : int, default=20
        Number of features shown.
    ax : matplotlib Axes, default=None
        Where to draw; a new figure when None.

    Returns
    -------
    ax : matplotlib Axes
        The axes drawn on.
    """
    values = {"gain": model.feature_importances_, "coefficient": model.coefficient_importances_}[kind]
    order = np.argsort(-values, kind="stable")[:top]
    if ax is None:
        ax = _pyplot().subplots(figsize=(7, 0.3 * len(order) + 1.2))[1]
    names = feature_names(model)
    return _barh(ax, [names[j] for j in order], values[order], f"Feature importance ({kind})", "share of total")


def plot_explanation(model, X, row=0, top=15, ax=None):
    """Horizontal bar chart of one row's largest contributions (see ``explain``).

    Parameters
    ----------
    model : NimbrelClassifier or NimbrelRegressor
        A fitted estimator (not multiclass, not a lineage model).
    X : array-like or pandas DataFrame
        Input rows.
    row : int, default=0
        Position of the row to show.
    top : int, default=15
        Number of contributions shown (largest absolute values).
    ax : matplotlib Axes, default=None
        Where to draw; a new figure when None.

    Returns
    -------
    ax : matplotlib Axes
        The axes drawn on.
    """
    X_row = X.iloc[[row]] if hasattr(X, "iloc") else np.asarray(X)[[row]]
    contributions = model.explain(X_row)[0]
    names = feature_names(model) + ["(remainder)"]
    order = np.argsort(-np.abs(contributions), kind="stable")[:top]
    if ax is None:
        ax = _pyplot().subplots(figsize=(7, 0.3 * len(order) + 1.2))[1]
    classes = getattr(model, "classes_", None)
    xlabel = "contribution to the prediction" if classes is None else \
        f"contribution to the log-odds of {classes[1]!r}"
    return _barh(ax, [names[j] for j in order], contributions[order],
                 f"Row {row}: raw score {contributions.sum():+.4g}", xlabel)
