"""Fitted state that a failed ``fit`` must leave as it was.

scikit-learn's input check (``validate_data`` with ``reset=True``) records
the training data's column count and names on the estimator before anything
else is checked. A fit that raises after that point (a bad target or
parameter, an exception from a callback, Ctrl-C) would leave those
attributes describing data no model was trained on, next to the previous
model; ``restored_on_failure`` puts them back.
"""

from __future__ import annotations

import contextlib

# What the input check sets on the estimator.
DATA_ATTRIBUTES = ("n_features_in_", "feature_names_in_")


@contextlib.contextmanager
def restored_on_failure(obj, names):
    """Puts back obj's attributes ``names`` (present or absent) when the block raises."""
    saved = {name: obj.__dict__[name] for name in names if name in obj.__dict__}
    try:
        yield
    except BaseException:
        for name in names:
            obj.__dict__.pop(name, None)
        obj.__dict__.update(saved)
        raise
