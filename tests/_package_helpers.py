"""Small data sets shared by the tests of the Python package."""

import numpy as np
import pandas as pd


def mixed_frame(n=240, seed=0):
    """A DataFrame with numeric, missing and category columns, and three targets.

    Returns the frame and a dict of targets: "binary" (string labels),
    "multiclass" (non-contiguous integer labels) and "regression".
    """
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({
        "a": rng.normal(size=n),
        "b": rng.normal(size=n),
        "c": rng.uniform(-1, 1, size=n),
        "colour": pd.Categorical(rng.choice(["red", "green", "blue"], size=n)),
    })
    frame.loc[rng.random(n) < 0.05, "b"] = np.nan
    colour_effect = frame["colour"].map({"red": 1.0, "green": 0.0, "blue": -1.0}).astype(float)
    signal = (frame["a"] - 0.8 * frame["b"].fillna(0) + colour_effect).to_numpy(dtype=float)
    targets = {
        "binary": np.where(signal + 0.3 * rng.normal(size=n) > 0, "yes", "no"),
        "multiclass": np.array([3, 7, 11])[np.digitize(signal, [-0.7, 0.7])],
        "regression": signal + 0.1 * rng.normal(size=n),
    }
    return frame, targets
