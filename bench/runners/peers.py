"""Runners of the peer libraries: LightGBM, XGBoost (hist) and
scikit-learn's HistGradientBoosting, at settings matching nimbrel's: same
rounds, learning rate, depth 4 with at most 16 leaves, 64 bins, L2 penalty
1 on leaf values, at least 10 rows per leaf (XGBoost has no row minimum;
its default minimum hessian of 1 stays) and the benchmark's thread count.
"""

import numpy as np


def _positive_class(proba, ds):
    """Column of class 1 for binary problems, the whole matrix otherwise."""
    proba = np.asarray(proba)
    if ds.task == "binary" and proba.ndim == 2:
        return proba[:, 1]
    return proba


class LightGBMRunner:
    """lightgbm.train on a Dataset built from the NumPy matrix."""

    label = "LightGBM"
    package = "lightgbm"

    def unsupported(self, ds):
        return None

    def params(self, ds, settings):
        """Booster and Dataset parameters for data set `ds`."""
        p = dict(learning_rate=settings.learning_rate, max_depth=settings.depth, num_leaves=settings.leaves,
                 max_bin=settings.bins, lambda_l2=settings.reg_lambda, min_data_in_leaf=settings.min_leaf,
                 num_threads=settings.threads, seed=settings.seed, verbose=-1)
        if ds.task == "binary":
            p["objective"] = "binary"
        elif ds.task == "multiclass":
            p.update(objective="multiclass", num_class=ds.n_classes)
        elif ds.loss == "huber":
            p.update(objective="huber", alpha=ds.huber_delta)
        elif ds.loss == "quantile":
            p.update(objective="quantile", alpha=ds.alpha)
        else:
            p["objective"] = "regression"
        return p

    def fit(self, ds, settings, rounds):
        import lightgbm
        params = self.params(ds, settings)
        train = lightgbm.Dataset(ds.X_train, ds.y_train, params=params)
        return lightgbm.train(params, train, num_boost_round=rounds)

    def predict(self, model, ds, X):
        return model.predict(X)

    def staged(self, model, ds, X, rounds_list):
        return [model.predict(X, num_iteration=k) for k in rounds_list]


class XGBoostRunner:
    """xgboost.train with the hist method on a QuantileDMatrix."""

    label = "XGBoost hist"
    package = "xgboost-cpu"

    def unsupported(self, ds):
        return None

    def params(self, ds, settings):
        """Booster parameters for data set `ds` (pseudo-Huber for Huber)."""
        p = dict(tree_method="hist", max_depth=settings.depth, max_leaves=settings.leaves, max_bin=settings.bins,
                 eta=settings.learning_rate, reg_lambda=settings.reg_lambda, nthread=settings.threads,
                 seed=settings.seed, verbosity=0)
        if ds.task == "binary":
            p["objective"] = "binary:logistic"
        elif ds.task == "multiclass":
            p.update(objective="multi:softprob", num_class=ds.n_classes)
        elif ds.loss == "huber":
            p.update(objective="reg:pseudohubererror", huber_slope=ds.huber_delta)
        elif ds.loss == "quantile":
            p.update(objective="reg:quantileerror", quantile_alpha=ds.alpha)
        else:
            p["objective"] = "reg:squarederror"
        return p

    def fit(self, ds, settings, rounds):
        import xgboost
        train = xgboost.QuantileDMatrix(ds.X_train, ds.y_train, max_bin=settings.bins, nthread=settings.threads)
        return xgboost.train(self.params(ds, settings), train, num_boost_round=rounds)

    def predict(self, model, ds, X):
        return model.inplace_predict(X)

    def staged(self, model, ds, X, rounds_list):
        return [model.inplace_predict(X, iteration_range=(0, k)) for k in rounds_list]


class HistGBRunner:
    """scikit-learn's HistGradientBoostingClassifier / Regressor, early
    stopping off."""

    label = "sklearn HGB"
    package = "scikit-learn"

    def unsupported(self, ds):
        if ds.task == "regression" and ds.loss == "huber":
            return "no Huber loss"
        return None

    def estimator(self, ds, settings, rounds):
        """Unfitted estimator for data set `ds`."""
        from sklearn.ensemble import HistGradientBoostingClassifier, HistGradientBoostingRegressor
        common = dict(learning_rate=settings.learning_rate, max_iter=rounds, max_leaf_nodes=settings.leaves,
                      max_depth=settings.depth, min_samples_leaf=settings.min_leaf,
                      l2_regularization=settings.reg_lambda, max_bins=settings.bins, early_stopping=False,
                      random_state=settings.seed)
        if ds.task != "regression":
            return HistGradientBoostingClassifier(**common)
        if ds.loss == "quantile":
            return HistGradientBoostingRegressor(loss="quantile", quantile=ds.alpha, **common)
        return HistGradientBoostingRegressor(**common)

    def fit(self, ds, settings, rounds):
        return self.estimator(ds, settings, rounds).fit(ds.X_train, ds.y_train)

    def predict(self, model, ds, X):
        if ds.task == "regression":
            return model.predict(X)
        return _positive_class(model.predict_proba(X), ds)

    def staged(self, model, ds, X, rounds_list):
        wanted = set(rounds_list)
        stages = model.staged_predict(X) if ds.task == "regression" else model.staged_predict_proba(X)
        return [_positive_class(pred, ds) for k, pred in enumerate(stages, start=1) if k in wanted]


RUNNERS = {
    "lightgbm": LightGBMRunner(),
    "xgboost": XGBoostRunner(),
    "sklearn-hgb": HistGBRunner(),
}
