"""nimbrel_core runners: the library at its defaults and with the
configurations the benchmark compares."""

_OBJECTIVE = {"binary": 0, "regression": 1, "multiclass": 2}
_LOSS = {"squared": 0, "huber": 1, "quantile": 2}


class NimbrelRunner:
    """nimbrel_core.Booster with the shared settings plus `config`."""

    package = "nimbrel"

    def __init__(self, label, config):
        self.label = label
        self.config = config

    def unsupported(self, ds):
        """The lineage builder has no multiclass objective."""
        if ds.task == "multiclass" and self.config.get("max_lineage", 0) >= 1:
            return "lineage builder is not multiclass"
        return None

    def params(self, ds, settings, rounds):
        """Constructor arguments for data set `ds`."""
        return dict(n_estimators=rounds, learning_rate=settings.learning_rate, max_depth=settings.depth,
                    max_bins=settings.bins, reg_lambda=settings.reg_lambda, min_samples=settings.min_leaf,
                    seed=settings.seed, objective=_OBJECTIVE[ds.task], loss=_LOSS[ds.loss], alpha=ds.alpha,
                    **self.config)

    def fit(self, ds, settings, rounds):
        import nimbrel_core
        model = nimbrel_core.Booster(**self.params(ds, settings, rounds))
        model.fit(ds.X_train, ds.y_train)
        return model

    def fit_more(self, model, ds, extra):
        """Adds `extra` rounds to a trained model."""
        model.fit_more(ds.X_train, ds.y_train, extra)
        return model

    def predict(self, model, ds, X):
        if ds.task == "regression":
            return model.predict_raw(X)
        proba = model.predict_proba(X)
        return proba[:, 1] if ds.task == "binary" else proba


RUNNERS = {
    "nimbrel": NimbrelRunner("nimbrel defaults", {}),
    "nimbrel-screen4": NimbrelRunner("nimbrel n_screen=4", {"n_screen": 4}),
    "nimbrel-fastdir2": NimbrelRunner("nimbrel fast_dir=2", {"fast_dir": 2}),
    "nimbrel-lineage2": NimbrelRunner("nimbrel max_lineage=2", {"max_lineage": 2}),
}
