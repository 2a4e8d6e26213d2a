"""Bar charts of importances and of one row's explanation (needs matplotlib: ``pip install nimbrel[plot]``)."""

from __future__ import annotations

import numpy as np

from ._params import INT32_MAX, integer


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


def _barh(ax, names, values, top, title, xlabel):
    """Bars of the ``top`` values largest in magnitude, largest at the top; a new figure when ``ax`` is None."""
    order = np.argsort(-np.abs(values), kind="stable")[: integer("top", top, 1, INT32_MAX)]
    if ax is None:
        ax = _pyplot().subplots(figsize=(7, 0.3 * len(order) + 1.2))[1]
    positions = np.arange(len(order))[::-1]
    ax.barh(positions, values[order], color=["#3b75af" if values[j] >= 0 else "#c44e52" for j in order])
    ax.set_yticks(positions, [names[j] for j in order])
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
    return _barh(ax, feature_names(model), values, top, f"Feature importance ({kind})", "share of total")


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
    classes = getattr(model, "classes_", None)
    xlabel = "contribution to the prediction" if classes is None else \
        f"contribution to the log-odds of {classes[1]!r}"
    return _barh(ax, feature_names(model) + ["(remainder)"], contributions, top,
                 f"Row {row}: raw score {contributions.sum():+.4g}", xlabel)
