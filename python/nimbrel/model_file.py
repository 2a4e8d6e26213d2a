"""Model files: one fitted estimator in one file, readable without running code.

Layout (integers little-endian)::

    offset    size  content
    0         8     magic b"\\x93NIMBREL"
    8         4     uint32 format version (currently 2)
    12        8     uint64 length H of the header
    20        8     uint64 length B of the core model bytes
    28        H     header: UTF-8 JSON object (see below)
    28+H      B     the core model bytes, ``nimbrel_core.Booster.serialize()``
    28+H+B    4     uint32 CRC-32 of every byte before it

The header holds the estimator class name, the package version that wrote the
file, the estimator parameters (``get_params()``), the parameters the core
model was built with, the class labels with their NumPy dtype, the number and
names of the features, the categories of every categorical DataFrame column,
the columns' standardisation (offsets and scales, or null),
``best_iteration_``, ``n_iter_`` and free-form ``metadata``. Version 2 added
the standardisation and the ``standardize`` parameter; version 1 files are
still read. Only JSON and the core's own byte reader are involved in loading,
so a model file cannot run code. A file that is truncated, damaged
(checksum), foreign (magic) or written by a newer format version is rejected
with :class:`ModelFileError`.
"""

from __future__ import annotations

import json
import struct
import zlib
from pathlib import Path

import numpy as np

import nimbrel_core

from ._data import json_scalar
from ._files import replaced_atomically

MAGIC = b"\x93NIMBREL"
FORMAT_VERSION = 2
_PREFIX = struct.Struct("<IQQ")
_CRC = struct.Struct("<I")
_HEAD = len(MAGIC) + _PREFIX.size


class ModelFileError(ValueError):
    """A file that is not a readable nimbrel model file."""


def _json_default(value):
    if isinstance(value, np.ndarray):
        return value.tolist()
    return json_scalar(value, "model file")


def save_model(model, path, metadata=None):
    """Write a fitted estimator to ``path``.

    The file is written next to its destination and renamed into place, so
    an interrupted save never leaves a partial model file.

    Parameters
    ----------
    model : NimbrelClassifier or NimbrelRegressor
        A fitted estimator.
    path : str or os.PathLike
        Destination file.
    metadata : dict, default=None
        Extra JSON-serialisable information kept in the header.
    """
    from sklearn.utils.validation import check_is_fitted

    from . import __version__

    check_is_fitted(model, "booster_")
    classes = getattr(model, "classes_", None)
    names = getattr(model, "feature_names_in_", None)
    header = {
        "estimator": type(model).__name__,
        "package_version": __version__,
        "params": model.get_params(),
        "core_params": model._core_params_used,
        "classes": None if classes is None else {
            "dtype": classes.dtype.str,
            "values": [json_scalar(c, "class label") for c in classes],
        },
        "n_features_in": int(model.n_features_in_),
        "feature_names": None if names is None else [str(v) for v in names],
        "categories": {str(j): [json_scalar(c, f"category of column {j}") for c in cats]
                       for j, cats in model.categories_.items()},
        "feature_scaling": None if model.feature_means_ is None else {
            "means": model.feature_means_, "scales": model.feature_scales_},
        "best_iteration": model.best_iteration_,
        "n_iter": int(model.n_iter_),
        "metadata": metadata or {},
    }
    head = json.dumps(header, default=_json_default, allow_nan=True).encode("utf-8")
    core = model.booster_.serialize()
    body = MAGIC + _PREFIX.pack(FORMAT_VERSION, len(head), len(core)) + head + core
    body += _CRC.pack(zlib.crc32(body))
    with replaced_atomically(path) as tmp:
        tmp.write_bytes(body)


def read_header(path):
    """Check a model file and return its header and core bytes.

    Parameters
    ----------
    path : str or os.PathLike
        The model file.

    Returns
    -------
    header : dict
        The decoded JSON header.
    core : bytes
        The core model bytes.
    """
    data = Path(path).read_bytes()
    if data[: len(MAGIC)] != MAGIC:
        raise ModelFileError(f"{path}: not a nimbrel model file")
    if len(data) < _HEAD + _CRC.size:
        raise ModelFileError(f"{path}: truncated model file ({len(data)} bytes)")
    version, head_len, core_len = _PREFIX.unpack_from(data, len(MAGIC))
    if version > FORMAT_VERSION:
        raise ModelFileError(f"{path}: model file format version {version} is newer than this nimbrel reads "
                             f"({FORMAT_VERSION}); upgrade nimbrel")
    expected = _HEAD + head_len + core_len + _CRC.size
    if len(data) < expected:
        raise ModelFileError(f"{path}: truncated model file ({len(data)} of {expected} bytes)")
    if len(data) > expected:
        raise ModelFileError(f"{path}: damaged model file ({len(data) - expected} unexpected trailing bytes)")
    (crc,) = _CRC.unpack_from(data, expected - _CRC.size)
    if crc != zlib.crc32(data[: expected - _CRC.size]):
        raise ModelFileError(f"{path}: damaged model file (checksum mismatch)")
    try:
        header = json.loads(data[_HEAD: _HEAD + head_len].decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise ModelFileError(f"{path}: damaged model file header ({exc})") from None
    return header, data[_HEAD + head_len: _HEAD + head_len + core_len]


def _scaling(stored, n_features):
    """The (offsets, scales) pair of a header's ``feature_scaling`` entry; (None, None) when absent."""
    if stored is None:
        return None, None
    means = np.array(stored["means"], dtype=np.float64)
    scales = np.array(stored["scales"], dtype=np.float64)
    if means.shape != (n_features,) or scales.shape != (n_features,):
        raise ValueError(f"feature_scaling: expected {n_features} offsets and scales")
    if not (np.all(np.isfinite(means)) and np.all(np.isfinite(scales)) and np.all(scales > 0)):
        raise ValueError("feature_scaling: expected finite offsets and positive finite scales")
    return means, scales


def read_model(path, classes):
    """The estimator a model file holds, rebuilt as ``classes[name]`` for the
    class name its header gives (``nimbrel.load_model`` passes the package's
    estimators). Raises :class:`ModelFileError` for a file that
    :func:`read_header` rejects or whose header does not describe a model.
    """
    header, core = read_header(path)
    try:
        cls = classes[header["estimator"]]
        model = cls(**header["params"])
        booster = nimbrel_core.Booster(**header["core_params"])
        booster.deserialize(core)
        classes = header["classes"]
        if classes is not None:
            classes = np.array(classes["values"], dtype=np.dtype(classes["dtype"]))
        model.n_features_in_ = header["n_features_in"]
        if header["feature_names"] is not None:
            model.feature_names_in_ = np.array(header["feature_names"], dtype=object)
        categories = {int(j): cats for j, cats in header["categories"].items()}
        scaling = _scaling(header.get("feature_scaling"), header["n_features_in"])
        model._set_fitted(booster, header["core_params"], categories, classes, scaling,
                          best_iteration=header["best_iteration"], n_iter=header["n_iter"])
        model.metadata_ = header["metadata"]
    except (KeyError, TypeError, ValueError) as exc:
        raise ModelFileError(f"{path}: damaged model file ({type(exc).__name__}: {exc})") from None
    return model
