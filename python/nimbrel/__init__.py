"""nimbrel: gradient-boosted decision trees with oblique pair splits.

The package wraps the C++ core ``nimbrel_core`` in scikit-learn estimators
that take NumPy arrays and pandas DataFrames, save and load model files,
explain predictions and encode categorical columns; ``nimbrel`` (or
``python -m nimbrel``) is its command line.

Examples
--------
>>> from nimbrel import NimbrelClassifier
>>> model = NimbrelClassifier(n_estimators=100).fit(X_train, y_train)  # doctest: +SKIP
>>> model.predict_proba(X_test)                                        # doctest: +SKIP
"""

def _package_version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("nimbrel")
    except PackageNotFoundError:  # imported from a source tree without being installed
        return "0+unknown"


# The public names (and the version) are looked up on first use, so that the
# command line starts, and handles Ctrl-C, before anything heavy is loaded.
_EXPORTS = {
    "NimbrelClassifier": "estimators",
    "NimbrelRegressor": "estimators",
    "load_model": "estimators",
    "ModelFileError": "model_file",
    "TargetEncoder": "target_encoder",
}

__all__ = [*_EXPORTS, "__version__"]


def __getattr__(name):
    if name == "__version__":
        globals()[name] = _package_version()
        return globals()[name]
    if name not in _EXPORTS:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(f".{_EXPORTS[name]}", __name__), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted([*globals(), *_EXPORTS])
