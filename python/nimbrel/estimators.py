"""scikit-learn estimators built on the ``nimbrel_core.Booster``.

:class:`NimbrelClassifier` and :class:`NimbrelRegressor` follow scikit-learn's
conventions: constructor arguments are stored unchanged and checked in
``fit``, fitted state lives in attributes ending with an underscore, and both
work with ``clone``, ``Pipeline``, ``GridSearchCV``, ``cross_val_score``,
``pickle`` and ``joblib``. They accept NumPy arrays and pandas DataFrames
(see :mod:`nimbrel._data` for how DataFrame columns are read).
"""

from __future__ import annotations

import contextlib
import math
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import check_array, check_consistent_length, check_is_fitted, column_or_1d, validate_data

import nimbrel_core

from . import _data, _progress, _scale, _state, model_file
from ._params import SHARED_FLOATS, SHARED_INTS, UINT32_MAX, check_magnitudes, int_list, integer, real, thread_count

# Pairs searched at every node above which fit warns: the search grows with
# the square of the screened feature count (about 150 features at n_screen=-1).
_MANY_PAIRS = 10_000

_OBJECTIVE_BINARY, _OBJECTIVE_REGRESSION, _OBJECTIVE_MULTICLASS = 0, 1, 2
_LOSS_CODES = {"squared": 0, "huber": 1, "quantile": 2}


def _pairs_per_node(params, n_features):
    """Feature pairs the histogram builder searches at a node (0 for the lineage builder)."""
    if params["max_lineage"] >= 1:
        return 0
    candidates = n_features
    if params["colsample"] < 1.0:
        candidates = min(n_features, max(2, math.ceil(params["colsample"] * n_features)))
    screened = candidates if params["n_screen"] < 0 else min(candidates, max(1, params["n_screen"]))
    return screened - 1 if params["fast_dir"] == 2 else screened * (screened - 1) // 2


class _NimbrelBase(BaseEstimator):
    """Fitting, prediction, importances and model files shared by both estimators."""

    # Estimators pickled before these existed read them as "off" (an
    # instance attribute, set by the constructor, takes precedence).
    standardize = False
    feature_means_ = feature_scales_ = None

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        return tags

    # ----------------------------------------------------------------- input
    def _threads(self):
        """Context that limits the OpenMP threads to ``n_jobs`` (no limit for None)."""
        threads = thread_count(self.n_jobs)
        if threads is None:
            return contextlib.nullcontext()
        from threadpoolctl import threadpool_limits

        return threadpool_limits(limits=threads, user_api="openmp")

    def _matrix(self, X, *, reset, categories):
        """Validate ``X`` (feature names and count included) and convert it to the core's matrix.

        Returns the matrix and the categorical columns' categories (found
        here when ``categories`` is None).
        """
        if _data.is_frame(X):
            validate_data(self, X, reset=reset, skip_check_array=True)
            matrix, categories = _data.frame_to_matrix(X, categories)
            matrix = check_array(matrix, dtype=np.float64, ensure_all_finite=False, order="C", estimator=self)
            return matrix, categories
        if categories:
            # The category columns' values are mapped to codes by value from a
            # DataFrame; an array would pass them (or codes of some other
            # order) straight through as codes.
            names = getattr(self, "feature_names_in_", None)
            shown = _data.column_list(names, sorted(categories))
            raise ValueError(f"X: expected a DataFrame, got {type(X).__name__}: the model was fitted on a DataFrame "
                             f"with category columns ({shown}), whose values are mapped to the model's codes by name "
                             "and value")
        matrix = validate_data(self, X, reset=reset, dtype=np.float64, ensure_all_finite=False, order="C")
        return matrix, ({} if categories is None else categories)

    def _predict_matrix(self, X):
        check_is_fitted(self, "booster_")
        return self._scaled(self._matrix(X, reset=False, categories=self.categories_)[0], X)

    def _scaled(self, matrix, X, scaling=None):
        """``matrix`` standardised as in ``fit`` (unchanged without ``standardize``).

        ``scaling`` is the (offsets, scales) pair to use, by default the
        fitted one. The matrix is changed in place only when it is known to
        be a copy (of a DataFrame, or of an array whose memory it cannot
        share), never when it may be the caller's own data.
        """
        if scaling is None:
            scaling = getattr(self, "feature_means_", None), getattr(self, "feature_scales_", None)
        if scaling[0] is None:
            return matrix
        own = _data.is_frame(X) or (isinstance(X, np.ndarray) and not np.may_share_memory(matrix, X))
        return _scale.standardised(matrix, scaling[0], scaling[1], in_place=own)

    def _categorical_flags(self, n_features, categories):
        """Per-column categorical flags: category columns plus those named or flagged in ``categorical``."""
        flags = [0] * n_features
        for j in categories:
            flags[j] = 1
        spec = self.categorical
        if isinstance(spec, str):
            spec = [spec]
        try:
            spec = [] if spec is None else list(spec)
        except TypeError:
            raise ValueError(f"categorical: expected None, a column name, or a list of column names or of "
                             f"per-feature flags, got {spec!r}") from None
        if not spec:  # None or an empty list: no flagged columns
            return flags
        if all(isinstance(v, str) for v in spec):
            names = list(getattr(self, "feature_names_in_", []))
            for name in spec:
                if name not in names:
                    raise ValueError(f"categorical: no column named {name!r} in X")
                flags[names.index(name)] = 1
            return flags
        given = int_list("categorical", spec, n_features)
        return [int(a or b) for a, b in zip(flags, given)]

    def _core_params(self, objective, flags, n_features):
        """The checked keyword arguments of ``nimbrel_core.Booster``."""
        params = {name: integer(name, getattr(self, name), *bounds) for name, bounds in SHARED_INTS.items()}
        params.update({name: real(name, getattr(self, name), *bounds) for name, bounds in SHARED_FLOATS.items()})
        params["seed"] = integer("seed", self.seed, 0, UINT32_MAX)
        params["objective"] = objective
        params["monotone"] = int_list("monotone", self.monotone, n_features)
        params["categorical"] = flags if any(flags) else []
        params.update(self._objective_params())
        return params

    def _objective_params(self):
        """Core parameters that only some objectives take."""
        return {}

    @staticmethod
    def _sample_weight(sample_weight, n):
        """Weights as a float array of n finite, non-negative entries (None stays None)."""
        if sample_weight is None:
            return None
        w = np.asarray(sample_weight, dtype=np.float64)
        if w.ndim == 0:
            w = np.full(n, float(w))
        if w.ndim != 1 or w.shape[0] != n:
            raise ValueError(f"sample_weight: expected shape ({n},), got {w.shape}")
        if not np.all(np.isfinite(w)) or np.any(w < 0):
            raise ValueError("sample_weight: expected finite, non-negative values")
        if not np.any(w > 0):
            raise ValueError("sample_weight: all weights are zero; at least one must be positive")
        return w

    @staticmethod
    def _one_eval_set(eval_set):
        """The single (X_val, y_val) pair of ``eval_set``."""
        if isinstance(eval_set, tuple) and len(eval_set) == 2 and not isinstance(eval_set[0], tuple):
            return eval_set
        sets = list(eval_set)
        if len(sets) != 1 or len(sets[0]) != 2:
            raise ValueError("eval_set: expected one (X_val, y_val) pair")
        return sets[0]

    # ------------------------------------------------------------------- fit
    def fit(self, X, y, sample_weight=None, eval_set=None, early_stopping_rounds=None, callbacks=None):
        """Train the model.

        A fit that raises (bad input, an exception from a callback, Ctrl-C)
        leaves the estimator as it was: a fitted one keeps its model.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Training data. NaN marks a missing value. DataFrame ``category``
            columns are used as categorical features.
        y : array-like of shape (n_samples,)
            Target values (class labels for the classifier).
        sample_weight : array-like of shape (n_samples,), default=None
            Non-negative weight of each row; None weighs all rows equally.
            Weights scale the gradient sums that ``reg_lambda`` is added to,
            so their scale matters: weights that average about 1 keep the
            regularisation as with unweighted rows, while weights summing to
            1 let ``reg_lambda`` swamp every leaf (2,000 such rows trained a
            model 50 times worse).
        eval_set : (X_val, y_val) or list of one such pair, default=None
            Validation data for early stopping. It is used only together
            with ``early_stopping_rounds``.
        early_stopping_rounds : int, default=None
            Stop when the validation loss has not improved (by more than 1e-4)
            for this many rounds, and keep the trees up to the best round.
        callbacks : list of callable, default=None
            Each is called as ``callback(round, val_loss)`` after every
            boosting round (``round`` counts from 0; ``val_loss`` is the
            validation loss with early stopping, else None). Return values
            are ignored; an exception raised by a callback aborts the fit.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        with _state.restored_on_failure(self, _state.DATA_ATTRIBUTES):
            return self._fit(X, y, sample_weight, eval_set, early_stopping_rounds, callbacks)

    def _fit(self, X, y, sample_weight, eval_set, early_stopping_rounds, callbacks):
        if y is None:
            raise ValueError(f"This {type(self).__name__} estimator requires y to be passed, "
                             "but the target y is None.")
        matrix, categories = self._matrix(X, reset=True, categories=None)
        n, p = matrix.shape
        y_array = check_array(y, ensure_2d=False, dtype=None, ensure_all_finite=True, input_name="y",
                              ensure_min_samples=0)
        y_array = column_or_1d(y_array, warn=True)
        check_consistent_length(matrix, y_array)
        weight = self._sample_weight(sample_weight, n)
        y_core, target_info, objective = self._encode_fit_target(y_array, weight)
        check_magnitudes(y_core, weight, objective == _OBJECTIVE_REGRESSION)
        params = self._core_params(objective, self._categorical_flags(p, categories), p)
        if not isinstance(self.standardize, (bool, np.bool_)):
            raise ValueError(f"standardize: expected True or False, got {self.standardize!r}")
        scaling = (None, None)
        if self.standardize:
            scaling = _scale.standardisation(matrix, params["categorical"] or [0] * p)
            matrix = self._scaled(matrix, X, scaling)
        pairs = _pairs_per_node(params, p)
        if pairs > _MANY_PAIRS:
            warnings.warn(f"every node searches {pairs:,} feature pairs ({p} features, n_screen={params['n_screen']}),"
                          " which takes long: n_screen=16 (for example) keeps only the features most correlated "
                          "with the gradient at each node", UserWarning, stacklevel=3)
        small_scale = None
        if not self.standardize and (params["max_lineage"] >= 1 or pairs > 0):
            kind = {_OBJECTIVE_BINARY: "binary", _OBJECTIVE_MULTICLASS: "multiclass"}.get(objective, "regression")
            small_scale = _scale.small_scale_warning(matrix, params, kind, y_core, weight,
                                                     getattr(self, "feature_names_in_", None))
        if small_scale:
            warnings.warn(small_scale, UserWarning, stacklevel=3)

        fit_kwargs = {}
        if weight is not None:
            fit_kwargs["sample_weight"] = weight
        if eval_set is not None:
            if early_stopping_rounds is None:
                warnings.warn("eval_set is only used for early stopping; pass early_stopping_rounds to use it",
                              UserWarning, stacklevel=2)
            else:
                X_val, y_val = self._one_eval_set(eval_set)
                matrix_val = self._scaled(self._matrix(X_val, reset=False, categories=categories)[0], X_val, scaling)
                y_val = column_or_1d(check_array(y_val, ensure_2d=False, dtype=None, input_name="y_val"))
                check_consistent_length(matrix_val, y_val)
                y_val = self._encode_target(y_val, target_info, "y_val")
                if objective == _OBJECTIVE_REGRESSION:
                    check_magnitudes(y_val, None, True, name="y_val")
                fit_kwargs.update(X_val=matrix_val, y_val=y_val,
                                  es_patience=integer("early_stopping_rounds", early_stopping_rounds, 1))
        elif early_stopping_rounds is not None:
            raise ValueError("early_stopping_rounds needs a validation set: pass eval_set=(X_val, y_val)")

        reporters = []
        if self.verbose:
            every = integer("verbose", self.verbose, 0, flag=True)
            reporters.append(_progress.LineProgress(params["n_estimators"], every=every))
        if callable(callbacks):
            callbacks = [callbacks]
        callback = _progress.chain(reporters + list(callbacks or []))
        if callback is not None:
            fit_kwargs["callback"] = callback

        booster = nimbrel_core.Booster(**params)
        with self._threads():
            booster.fit(matrix, y_core, **fit_kwargs)

        self._set_fitted(booster, params, categories, target_info, scaling)
        return self

    def _set_fitted(self, booster, core_params, categories, target_info, scaling, best_iteration=-1, n_iter=None):
        """Store the fitted state (after ``fit``, or when a model file is loaded)."""
        self.booster_ = booster
        self.categories_ = categories
        self.feature_means_, self.feature_scales_ = scaling
        self._core_params_used = core_params
        best = booster.best_iteration() if best_iteration == -1 else best_iteration
        self.best_iteration_ = None if best is None or best < 0 else int(best)
        self.n_iter_ = booster.n_trees() if n_iter is None else int(n_iter)
        self._store_target_info(target_info)

    # ----------------------------------------------------------- prediction
    def predict_raw(self, X):
        """Raw scores: log-odds (binary), per-class scores (multiclass) or predicted values (regression).

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        raw : ndarray of shape (n_samples,) or (n_samples, n_classes)
            The model's raw scores.
        """
        matrix = self._predict_matrix(X)
        with self._threads():
            return self.booster_.predict_raw(matrix)

    def explain(self, X):
        """Per-feature contributions to each row's raw score.

        Each tree's output along a row's path is shared among the features
        whose splits routed the row there. The last column holds the rest of
        the raw score (the initial score and the output of trees whose path
        credited no feature, e.g. splits decided by a missing value), so every
        row adds up exactly to :meth:`predict_raw` up to rounding.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        contributions : ndarray of shape (n_samples, n_features + 1)
            One column per feature, then the remainder.

        Raises
        ------
        ValueError
            For multiclass models and lineage models (``max_lineage >= 1``),
            whose trees carry no per-feature attribution.
        """
        check_is_fitted(self, "booster_")
        if self._core_params_used["objective"] == _OBJECTIVE_MULTICLASS:
            raise ValueError("explain is not available for multiclass models: their trees carry one output "
                             "per class and no per-feature attribution")
        if self._core_params_used["max_lineage"] >= 1:
            raise ValueError("explain is not available for lineage models (max_lineage >= 1): their splits are "
                             "on combined directions, not on single features")
        matrix = self._predict_matrix(X)
        with self._threads():
            contributions = self.booster_.explain(matrix)[:, : self.n_features_in_]
            raw = self.booster_.predict_raw(matrix)
        remainder = raw - contributions.sum(axis=1)
        return np.column_stack([contributions, remainder])

    # ---------------------------------------------------------- importances
    @property
    def feature_importances_(self):
        """ndarray of shape (n_features,): split gain credited to each feature, summing to 1."""
        check_is_fitted(self, "booster_")
        return self.booster_.feature_importances()

    @property
    def coefficient_importances_(self):
        """ndarray of shape (n_features,): split gain weighted by each feature's coefficient in pair splits."""
        check_is_fitted(self, "booster_")
        return self.booster_.coefficient_importances()

    @property
    def pair_importances_(self):
        """ndarray of shape (n_features, n_features): gain of pair splits, credited at (first, second) feature."""
        check_is_fitted(self, "booster_")
        return self.booster_.interaction_importances()

    # ---------------------------------------------------------- model files
    def save_model(self, path, metadata=None):
        """Write the fitted model to one file (see :mod:`nimbrel.model_file`).

        Parameters
        ----------
        path : str or os.PathLike
            Destination; replaced atomically.
        metadata : dict, default=None
            Extra JSON-serialisable information stored with the model.
        """
        model_file.save_model(self, path, metadata=metadata)

    @classmethod
    def load_model(cls, path):
        """Read a model written by :meth:`save_model`, as :func:`nimbrel.load_model`
        does, and check that it is an estimator of this class (``ValueError``
        otherwise)."""
        model = load_model(path)
        if not isinstance(model, cls):
            raise ValueError(f"{path}: holds a {type(model).__name__}, not a {cls.__name__}")
        return model


_PARAMS_DOC = """
    Parameters
    ----------
    n_estimators : int, default=60
        Boosting rounds (at least 1).
    learning_rate : float, default=0.12
        Shrinkage of every tree output (positive).
    max_depth : int, default=4
        Depth limit of a tree (at least 1).
    max_bins : int, default=64
        Histogram bins per numeric feature (2 to 65536).
    reg_lambda : float, default=1.0
        L2 regularisation of leaf values and split gains (at least 0).
    min_samples : int, default=10
        Nodes with fewer rows are not split (at least 1).
    n_screen : int, default=-1
        Candidate features kept per node, the ones most correlated with the
        gradient (-1: all; 0: one, which turns pair splits off).
    subsample : float, default=1.0
        Fraction of rows drawn per round, in (0, 1].
    colsample : float, default=1.0
        Fraction of features drawn per node, in (0, 1].
    seed : int, default=42
        Random seed of training.
    fast_dir : int, default=1
        1 searches every pair of screened features; 2 pairs only the first
        screened feature with the others.{objective}
    monotone : list of int, default=None
        Per feature: +1 increasing, -1 decreasing, 0 free. None: no constraint.
    categorical : list, default=None
        Categorical features, as one flag per feature or as a list of column
        names. DataFrame ``category`` columns are categorical in any case.
        A categorical column of a NumPy array holds category codes.
    max_lineage : int, default=0
        0: histogram builder with pair splits; k >= 1: lineage builder keeping
        the last k ancestor directions{lineage_note}.
    standardize : bool, default=False
        Standardise the numeric columns (subtract the mean, divide by the
        standard deviation of their finite values in the training data)
        before training and prediction. Pair-split directions are ridge fits
        on the columns' values, so a column in small units is penalised more
        than one in large units and takes less part in the model; ``fit``
        warns when that is the case. With standardised columns,
        ``coefficient_importances_`` also compares the columns on one scale
        (a pair split's coefficients are per unit of each column). It makes
        a copy of ``X`` when ``X`` is already a float64 array. Categorical
        columns are never changed.
    n_jobs : int, default=None
        OpenMP threads for training and prediction (None: the runtime's
        default, -1: all cores). Results never depend on it.
    verbose : int, default=0
        When positive, print a progress line every ``verbose`` rounds.

    Attributes
    ----------{classes}
    n_features_in_ : int
        Number of features seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when ``X`` had string column names.
    categories_ : dict
        Column position -> categories, for the DataFrame ``category`` columns.
    feature_means_, feature_scales_ : ndarray of shape (n_features_in_,) or None
        With ``standardize``, the offset and scale of every column (0 and 1
        for the columns left unchanged); the core model ``booster_`` takes
        ``(X - feature_means_) / feature_scales_``. None otherwise.
    feature_importances_ : ndarray of shape (n_features_in_,)
        Normalised split gain per feature.
    coefficient_importances_ : ndarray of shape (n_features_in_,)
        Normalised gain weighted by the coefficients of pair splits.
    pair_importances_ : ndarray of shape (n_features_in_, n_features_in_)
        Normalised gain of pair splits per (first, second) feature.
    best_iteration_ : int or None
        Index of the best round when early stopping ran, else None.
    n_iter_ : int
        Number of boosting rounds kept in the model.
    booster_ : nimbrel_core.Booster
        The trained core model.
"""

_REGRESSION_PARAMS_DOC = """
    loss : {"squared", "huber", "quantile"}, default="squared"
        Squared error, Huber loss with its threshold at the ``alpha`` quantile
        of the absolute residuals, or the quantile loss at level ``alpha``.
    alpha : float, default=0.9
        Huber / quantile level, in [0, 1].
    clip : int, default=0
        Nonzero: clamp predictions to the training target range."""

_CLASSES_DOC = """
    classes_ : ndarray of shape (n_classes,)
        Class labels, sorted.
    n_classes_ : int
        Number of classes."""


def _store_params(estimator, values):
    """Keep every constructor argument as an attribute of the same name (scikit-learn's convention)."""
    for name, value in values.items():
        if name != "self":
            setattr(estimator, name, value)


class NimbrelClassifier(ClassifierMixin, _NimbrelBase):
    __doc__ = """Gradient-boosted trees with oblique pair splits for classification.

    Two classes train a logistic model, more train a softmax model with one
    tree per round. Labels may be any sortable values (strings, integers).
""" + _PARAMS_DOC.format(objective="", lineage_note=" (two classes only)", classes=_CLASSES_DOC)

    def __init__(self, n_estimators=60, learning_rate=0.12, max_depth=4, max_bins=64, reg_lambda=1.0,
                 min_samples=10, n_screen=-1, subsample=1.0, colsample=1.0, seed=42, fast_dir=1,
                 monotone=None, categorical=None, max_lineage=0, standardize=False, n_jobs=None, verbose=0):
        _store_params(self, locals())

    def _encode_fit_target(self, y, weight):
        """Core targets, class labels and objective for the training labels."""
        check_classification_targets(y)
        classes, codes = np.unique(y, return_inverse=True)
        present = classes if weight is None else np.unique(y[weight > 0])
        if len(present) < 2:
            what = "has positive sample weight" if weight is not None and len(classes) > 1 else "is present"
            label = present[0].item() if len(present) and isinstance(present[0], np.generic) else (
                present[0] if len(present) else "none")
            raise ValueError(f"y: only one class ({label!r}) {what}; "
                             "a classifier needs at least two classes")
        objective = _OBJECTIVE_BINARY if len(classes) == 2 else _OBJECTIVE_MULTICLASS
        return codes.astype(np.float64), classes, objective

    @staticmethod
    def _encode_target(y, classes, name):
        """Labels as class indices into ``classes``; unseen labels are refused."""
        y = np.asarray(y)
        try:
            codes = np.clip(np.searchsorted(classes, y), 0, len(classes) - 1)
            unknown = classes[codes] != y
        except TypeError:
            raise ValueError(f"{name}: labels of another type than the training labels") from None
        if np.any(unknown):
            raise ValueError(f"{name}: labels not seen in training: {sorted(set(y[unknown].tolist()))[:5]}")
        return codes.astype(np.float64)

    def _store_target_info(self, classes):
        self.classes_ = classes
        self.n_classes_ = len(classes)

    def predict_proba(self, X):
        """Class probabilities.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        proba : ndarray of shape (n_samples, n_classes)
            Probability of each class, columns in the order of ``classes_``.
        """
        matrix = self._predict_matrix(X)
        with self._threads():
            return self.booster_.predict_proba(matrix)

    def predict(self, X):
        """Most probable class of each row.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        labels : ndarray of shape (n_samples,)
            Predicted labels, taken from ``classes_``.
        """
        proba = self.predict_proba(X)
        return self.classes_[np.argmax(proba, axis=1)]


class NimbrelRegressor(RegressorMixin, _NimbrelBase):
    __doc__ = "Gradient-boosted trees with oblique pair splits for regression.\n" + _PARAMS_DOC.format(
        objective=_REGRESSION_PARAMS_DOC, lineage_note="", classes="")

    def __init__(self, n_estimators=60, learning_rate=0.12, max_depth=4, max_bins=64, reg_lambda=1.0,
                 min_samples=10, n_screen=-1, subsample=1.0, colsample=1.0, seed=42, fast_dir=1,
                 loss="squared", alpha=0.9, clip=0, monotone=None, categorical=None, max_lineage=0,
                 standardize=False, n_jobs=None, verbose=0):
        _store_params(self, locals())

    def _objective_params(self):
        """The regression loss and its parameters as core parameters."""
        if self.loss not in _LOSS_CODES:
            raise ValueError(f"loss: expected one of {', '.join(map(repr, _LOSS_CODES))}, got {self.loss!r}")
        return {"loss": _LOSS_CODES[self.loss], "alpha": real("alpha", self.alpha, 0.0, 1.0),
                "clip": integer("clip", self.clip, flag=True)}

    def _encode_fit_target(self, y, weight):
        """Core targets (floats) and objective for regression."""
        return self._encode_target(y, None, "y"), None, _OBJECTIVE_REGRESSION

    @staticmethod
    def _encode_target(y, _info, name):
        """Targets as floats, or a short error."""
        try:
            return np.asarray(y, dtype=np.float64)
        except (TypeError, ValueError):
            raise ValueError(f"{name}: regression needs numeric targets") from None

    def _store_target_info(self, _info):
        pass

    def predict(self, X):
        """Predicted value of each row.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Input rows.

        Returns
        -------
        y : ndarray of shape (n_samples,)
            Predictions.
        """
        return self.predict_raw(X)


def load_model(path):
    """Read a model file written by ``save_model``.

    Parameters
    ----------
    path : str or os.PathLike
        The model file.

    Returns
    -------
    estimator : NimbrelClassifier or NimbrelRegressor
        The fitted estimator; it predicts and explains exactly as the saved one.

    Raises
    ------
    ModelFileError
        If the file is not a nimbrel model file, is truncated or damaged, or
        was written by a newer format version.
    """
    return model_file.read_model(path, {cls.__name__: cls for cls in (NimbrelClassifier, NimbrelRegressor)})
