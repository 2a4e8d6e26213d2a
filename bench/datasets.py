"""Benchmark data sets: generated problems with fixed seeds and
scikit-learn's bundled sets with a fixed train/test split.

Every loader returns a `DataSet`; the same name, scale and seed give the same
arrays in every process, so each child process can build its own copy
instead of receiving it.
"""

from dataclasses import dataclass, field, replace

import numpy as np


@dataclass
class DataSet:
    """Training and test arrays plus what the runners need to know about
    the learning problem.

    `task` is "binary", "multiclass" or "regression"; `loss` is "squared",
    "huber" or "quantile" for regression; `alpha` is the quantile level (and
    the level of nimbrel's adaptive Huber threshold); `huber_delta` is the
    fixed Huber threshold given to the peer libraries."""

    name: str
    task: str
    X_train: np.ndarray
    y_train: np.ndarray
    X_test: np.ndarray
    y_test: np.ndarray
    loss: str = "squared"
    alpha: float = 0.9
    huber_delta: float = 1.0
    n_classes: int = 2
    notes: dict = field(default_factory=dict)

    def head(self, rows):
        """A copy of the first `rows` training and test rows."""
        return replace(self, X_train=self.X_train[:rows].copy(), y_train=self.y_train[:rows].copy(),
                       X_test=self.X_test[:rows].copy(), y_test=self.y_test[:rows].copy())

    def shape_text(self):
        """Size of the training set as 'rows x features'."""
        n, p = self.X_train.shape
        return f"{n:,} x {p}"


def _unit_directions(rng, dim, count):
    """`count` random unit vectors in `dim` dimensions, one per column."""
    W = rng.standard_normal((dim, count))
    return W / np.linalg.norm(W, axis=0)


def _split(X, y, n_train):
    """First `n_train` rows train, the rest test (rows are already random)."""
    return X[:n_train], y[:n_train], X[n_train:], y[n_train:]


def _rows(n, scale, minimum=200):
    """Training rows: `n` times `scale`, at least `minimum`. Every set
    adds a quarter of that many test rows."""
    return max(minimum, int(round(n * scale)))


def rotated_binary(scale=1.0, seed=11):
    """Binary, 200,000 x 20, signal along rotated directions, 2% missing.

    The log-odds depend non-linearly on three random unit directions over
    the first 12 features (the other 8 are noise); labels are drawn from
    the logistic probabilities, and 2% of all feature values are NaN."""
    n_train = _rows(200_000, scale)
    n = n_train + n_train // 4
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 20))
    S = X[:, :12] @ _unit_directions(rng, 12, 3)
    logit = 1.1 * S[:, 0] + 0.9 * np.sin(1.8 * S[:, 1]) + 0.45 * S[:, 0] * S[:, 2] - 0.2
    y = (rng.random(n) < 1.0 / (1.0 + np.exp(-logit))).astype(np.float64)
    X[rng.random(X.shape) < 0.02] = np.nan
    return DataSet("rotated_binary", "binary", *_split(X, y, n_train),
                   notes={"missing": "2% NaN", "signal": "3 random directions over 12 of 20 features"})


def _regression_signal(rng, n, p=10):
    """Features and noiseless target of the regression sets: a linear term,
    a sine and an interaction along two random directions over the first 6
    features."""
    X = rng.standard_normal((n, p))
    S = X[:, :6] @ _unit_directions(rng, 6, 2)
    f = 2.0 * S[:, 0] + 1.5 * np.sin(2.0 * S[:, 1]) + 0.5 * S[:, 0] * S[:, 1]
    return X, f, S


def regression_squared(scale=1.0, seed=12):
    """Regression (squared error), 1,000,000 x 10, Gaussian noise."""
    n_train = _rows(1_000_000, scale)
    n = n_train + n_train // 4
    rng = np.random.default_rng(seed)
    X, f, _ = _regression_signal(rng, n)
    y = f + rng.standard_normal(n)
    return DataSet("regression", "regression", *_split(X, y, n_train), loss="squared")


def regression_huber(scale=1.0, seed=13):
    """Huber regression, 200,000 x 10, heavy-tailed noise.

    The noise is Student t with 2 degrees of freedom. The peers' fixed
    Huber threshold is the 0.9 quantile of the noise's absolute value."""
    n_train = _rows(200_000, scale)
    n = n_train + n_train // 4
    rng = np.random.default_rng(seed)
    X, f, _ = _regression_signal(rng, n)
    noise = rng.standard_t(2.0, size=n)
    delta = float(np.quantile(np.abs(noise[:n_train]), 0.9))
    return DataSet("huber", "regression", *_split(X, f + noise, n_train), loss="huber", alpha=0.9,
                   huber_delta=delta)


def regression_quantile(scale=1.0, seed=14):
    """Quantile regression at 0.9, 200,000 x 10, uneven noise.

    The noise's spread grows along the second direction."""
    n_train = _rows(200_000, scale)
    n = n_train + n_train // 4
    rng = np.random.default_rng(seed)
    X, f, S = _regression_signal(rng, n)
    y = f + (0.5 + 0.5 * np.abs(S[:, 1])) * rng.standard_normal(n)
    return DataSet("quantile", "regression", *_split(X, y, n_train), loss="quantile", alpha=0.9)


def multiclass(scale=1.0, seed=15):
    """Multiclass, 5 classes, 100,000 x 30.

    Class scores are linear in the first 10 features plus a shared
    non-linear term; labels are drawn from the softmax of the scores."""
    n_train = _rows(100_000, scale)
    n = n_train + n_train // 4
    rng = np.random.default_rng(seed)
    K = 5
    X = rng.standard_normal((n, 30))
    scores = X[:, :10] @ (0.8 * rng.standard_normal((10, K)))
    scores += np.sin(2.0 * X[:, 10:11] + X[:, 11:12]) * np.arange(K)[None, :] / K
    gumbel = -np.log(-np.log(rng.random((n, K))))
    y = np.argmax(scores + gumbel, axis=1).astype(np.float64)
    return DataSet("multiclass", "multiclass", *_split(X, y, n_train), n_classes=K)


def _bundled(name, loader, task, seed=0):
    """A scikit-learn bundled set with a fixed shuffled 75/25 split."""
    X, y = loader(return_X_y=True)
    X = np.ascontiguousarray(X, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    order = np.random.default_rng(seed).permutation(len(y))
    X, y = X[order], y[order]
    n_train = len(y) * 3 // 4
    n_classes = int(y.max()) + 1 if task != "regression" else 2
    return DataSet(name, task, *_split(X, y, n_train), n_classes=n_classes)


def breast_cancer(scale=1.0):
    """scikit-learn's breast cancer set: binary, 569 x 30 (not scaled)."""
    from sklearn.datasets import load_breast_cancer
    return _bundled("breast_cancer", load_breast_cancer, "binary")


def digits(scale=1.0):
    """scikit-learn's digits set: 10 classes, 1,797 x 64 (not scaled)."""
    from sklearn.datasets import load_digits
    return _bundled("digits", load_digits, "multiclass")


def diabetes(scale=1.0):
    """scikit-learn's diabetes set: regression, 442 x 10 (not scaled)."""
    from sklearn.datasets import load_diabetes
    return _bundled("diabetes", load_diabetes, "regression")


LOADERS = {
    "rotated_binary": rotated_binary,
    "regression": regression_squared,
    "huber": regression_huber,
    "quantile": regression_quantile,
    "multiclass": multiclass,
    "breast_cancer": breast_cancer,
    "digits": digits,
    "diabetes": diabetes,
}


def load(name, scale=1.0):
    """The data set called `name` at `scale` times its full row count."""
    return LOADERS[name](scale=scale)
