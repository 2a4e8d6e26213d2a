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

from importlib.metadata import PackageNotFoundError, version


def _package_version():
    try:
        return version("nimbrel")
    except PackageNotFoundError:  # imported from a source tree without being installed
        return "0+unknown"


__version__ = _package_version()

from .estimators import NimbrelClassifier, NimbrelRegressor, load_model  # noqa: E402
from .model_file import ModelFileError  # noqa: E402
from .target_encoder import TargetEncoder  # noqa: E402

__all__ = ["NimbrelClassifier", "NimbrelRegressor", "TargetEncoder", "load_model", "ModelFileError",
           "__version__"]
