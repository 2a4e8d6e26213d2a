"""Out-of-fold target encoding of integer or category columns."""

from __future__ import annotations

import numpy as np
import pandas as pd
from pandas.api.types import is_bool_dtype, is_integer_dtype, is_unsigned_integer_dtype
from sklearn.base import BaseEstimator, OneToOneFeatureMixin, TransformerMixin
from sklearn.utils.validation import check_array, check_consistent_length, check_is_fitted, column_or_1d, validate_data

import nimbrel_core

from . import _data, _state
from ._params import UINT32_MAX, integer


# The encoder's fitted attributes besides the input check's.
_FITTED = ("categories_", "encodings_", "global_means_")


class TargetEncoder(OneToOneFeatureMixin, TransformerMixin, BaseEstimator):
    """Replace each category by a shrunk mean of the target.

    Every column of ``X`` is read as categories: integer values (NaN for
    missing) or a DataFrame ``category`` column. A category's encoding blends
    its target mean with the overall mean, trusting the category more the more
    rows it has and the less its target varies (empirical Bayes; there is no
    smoothing constant to tune).

    ``fit_transform`` encodes the training rows out of fold: rows are split
    into ``n_folds`` folds by ``nimbrel_core.make_folds`` and each row's value
    comes only from rows of the other folds, so a row's own target never leaks
    into its feature. ``transform`` applies the encoding learnt from all
    training rows; categories not seen in ``fit`` and missing values get the
    overall mean (of the training rows whose category is known; 0 for a column
    without any). Integer and boolean columns are compared by their exact
    values, so identifiers beyond 2**53 stay distinct. To encode only some
    columns of a table, use it inside a ``sklearn.compose.ColumnTransformer``.

    Parameters
    ----------
    n_folds : int, default=5
        Number of folds of the out-of-fold encoding (at least 2).
    seed : int, default=42
        Seed of the fold assignment, 0 to 2**32 - 1.
    stratified : bool or "auto", default="auto"
        Assign folds stratified by the (rounded) target. "auto" stratifies
        when the target has exactly two distinct values.

    Attributes
    ----------
    categories_ : list of ndarray
        Categories of each column, in code order.
    encodings_ : list of ndarray
        Encoding of each category of each column, learnt from all rows.
    global_means_ : ndarray of shape (n_features_in_,)
        Target mean used for unknown and missing categories, per column: the
        mean over the training rows with a known category (0 when none).
    n_features_in_ : int
        Number of columns seen in ``fit``.
    feature_names_in_ : ndarray of shape (n_features_in_,)
        Column names, when ``X`` had string column names.

    Examples
    --------
    >>> import numpy as np
    >>> from nimbrel import TargetEncoder
    >>> X = np.array([[0], [0], [1], [1], [2], [2]] * 5)
    >>> y = np.array([1, 1, 0, 0, 1, 0] * 5)
    >>> TargetEncoder(n_folds=3).fit(X, y).transform([[0], [7]]).round(2).ravel().tolist()
    [1.0, 0.5]
    """

    def __init__(self, n_folds=5, seed=42, stratified="auto"):
        self.n_folds = n_folds
        self.seed = seed
        self.stratified = stratified

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = True
        tags.target_tags.required = True
        return tags

    def _columns(self, X, reset):
        """Category codes (float, NaN for missing or unknown) of every column of ``X``."""
        if _data.is_frame(X):
            validate_data(self, X, reset=reset, skip_check_array=True)
            if len(X) == 0:
                raise ValueError("X: found an empty table; at least one row is required")
            known = [None] * X.shape[1] if reset else self.categories_
            columns = [self._values(X.iloc[:, j], cats) for j, cats in enumerate(known)]
        else:
            X = validate_data(self, X, reset=reset, dtype=None, ensure_all_finite="allow-nan")
            if X.dtype.kind not in "biuf":
                try:
                    X = X.astype(np.float64)
                except (TypeError, ValueError):
                    raise ValueError("X: expected numbers (integer category codes) or a DataFrame of category "
                                     "columns") from None
            columns = [self._values(X[:, j]) for j in range(X.shape[1])]
        if reset:
            self.categories_ = [self._categories_of(col, j) for j, col in enumerate(columns)]
        return [_data.category_codes(col, cats) for col, cats in zip(columns, self.categories_)]

    @staticmethod
    def _values(column, categories=None):
        """A column's values as its categories are kept.

        Category columns stay as they are (their values are looked up), and
        so does any column whose fitted ``categories`` are not numbers (text
        read back from a file, say); integer and boolean columns give exact
        integers (an object array with NaN where values are missing), so that
        large identifiers stay apart and booleans match their categories 0
        and 1; any other column gives floats with NaN for missing values.
        """
        if _data.is_series(column):
            dtype = column.dtype
            if isinstance(dtype, pd.CategoricalDtype):
                return column
            if categories is not None and np.asarray(categories).dtype.kind not in "biuf":
                return column
            if is_bool_dtype(dtype) or is_integer_dtype(dtype):
                exact = "UInt64" if is_unsigned_integer_dtype(dtype) else "Int64"
                values = column.astype(exact)
                if values.isna().any():
                    return values.to_numpy(dtype=object, na_value=np.nan)
                return values.to_numpy(dtype=np.uint64 if exact == "UInt64" else np.int64)
            return _data.numeric_column(column, repr(column.name))
        if column.dtype.kind in "bi":
            return column.astype(np.int64)
        return column

    @staticmethod
    def _categories_of(column, j):
        """Categories of a column given by ``_values``."""
        if _data.is_series(column):
            return np.asarray(column.cat.categories)
        if column.dtype == object:  # integers with missing values
            present = [v for v in column if not isinstance(v, float)]
            for exact in (np.int64, np.uint64):  # the first that holds every value
                try:
                    return np.unique(np.array(present, dtype=exact))
                except OverflowError:
                    pass
            return np.unique(np.array(present, dtype=object))
        if column.dtype.kind in "iu":
            return np.unique(column)
        present = column[~np.isnan(column)]
        if np.any(present != np.round(present)):
            raise ValueError(f"TargetEncoder: column #{j} holds non-integer values; it encodes integer or "
                             "category columns")
        return np.unique(present)

    @staticmethod
    def _int_codes(codes):
        return np.where(np.isnan(codes), -1, codes).astype(np.int64)

    def _target(self, y, n):
        """Numeric targets; two non-numeric labels become 0 and 1."""
        if y is None:
            raise ValueError("y: the target is required to learn the encodings")
        y = column_or_1d(check_array(y, ensure_2d=False, dtype=None, input_name="y"), warn=True)
        check_consistent_length(np.empty(n), y)
        if y.dtype.kind in "biuf":
            y = y.astype(np.float64)
            if not np.all(np.isfinite(y)):
                raise ValueError("y: expected finite target values")
            return y
        labels = np.unique(y)
        if len(labels) != 2:
            raise ValueError("y: a non-numeric target must have exactly two classes (the second one counts as 1)")
        return (y == labels[1]).astype(np.float64)

    def _folds(self, y, n_folds):
        """Fold of every row from ``nimbrel_core.make_folds``."""
        seed = integer("seed", self.seed, 0, UINT32_MAX)
        stratified = self.stratified
        if isinstance(stratified, str) and stratified == "auto":
            stratified = len(np.unique(y)) == 2
        elif not isinstance(stratified, (bool, np.bool_)):
            raise ValueError(f'stratified: expected True, False or "auto", got {stratified!r}')
        return nimbrel_core.make_folds(y, n_folds, seed, bool(stratified))

    def fit(self, X, y):
        """Learn the encoding of every column from all rows.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Integer or category columns.
        y : array-like of shape (n_samples,)
            Numeric target, or binary labels.

        Returns
        -------
        self : object
            The fitted encoder.
        """
        self.fit_transform(X, y)
        return self

    def fit_transform(self, X, y):
        """Learn the encodings and return the out-of-fold encoding of the training rows.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Integer or category columns.
        y : array-like of shape (n_samples,)
            Numeric target, or binary labels.

        Returns
        -------
        X_encoded : ndarray of shape (n_samples, n_features)
            Each row encoded from the rows of the other folds.
        """
        # A fit that raises keeps the previous encodings and the categories
        # and columns they belong to.
        with _state.restored_on_failure(self, _state.DATA_ATTRIBUTES + _FITTED):
            columns = self._columns(X, reset=True)
            y = self._target(y, len(columns[0]) if columns else 0)
            n_folds = integer("n_folds", self.n_folds, 2)
            folds = self._folds(y, n_folds)
            out = np.empty((len(y), len(columns)))
            self.encodings_, means = [], []
            for j, codes in enumerate(columns):
                encoded, full_map, gmean = nimbrel_core.te_fit_transform(
                    self._int_codes(codes), y, folds, len(self.categories_[j]), n_folds)
                out[:, j] = encoded
                self.encodings_.append(full_map)
                means.append(gmean)
            self.global_means_ = np.asarray(means, dtype=np.float64)
        return out

    def transform(self, X):
        """Encode new rows with the encodings learnt from all training rows.

        Parameters
        ----------
        X : array-like or pandas DataFrame of shape (n_samples, n_features)
            Integer or category columns.

        Returns
        -------
        X_encoded : ndarray of shape (n_samples, n_features)
            Encoded values; unknown and missing categories get the overall mean.
        """
        check_is_fitted(self, "encodings_")
        columns = self._columns(X, reset=False)
        out = np.empty((len(columns[0]) if columns else 0, len(columns)))
        for j, codes in enumerate(columns):
            out[:, j] = nimbrel_core.te_transform(self._int_codes(codes), self.encodings_[j],
                                                  float(self.global_means_[j]))
        return out
