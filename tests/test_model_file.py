"""Model files: exact round trips and clear errors for files that are not intact."""

import json
import struct
import zlib

import numpy as np
import pytest
from _package_helpers import mixed_frame

import nimbrel
from nimbrel import ModelFileError, NimbrelClassifier, NimbrelRegressor, load_model


@pytest.mark.parametrize("estimator, target", [
    (NimbrelClassifier(n_estimators=12, max_depth=3), "binary"),
    (NimbrelClassifier(n_estimators=8), "multiclass"),
    (NimbrelRegressor(n_estimators=12, loss="quantile", alpha=0.3, monotone=[1, 0, 0, 0]), "regression"),
    (NimbrelRegressor(n_estimators=12, standardize=True), "regression"),
])
def test_saved_model_predicts_and_explains_bit_for_bit(tmp_path, estimator, target):
    frame, targets = mixed_frame()
    y = targets[target]
    model = estimator.fit(frame[:200], y[:200], eval_set=(frame[200:], y[200:]), early_stopping_rounds=3)
    path = tmp_path / "model.nimbrel"
    model.save_model(path, metadata={"target": "t"})
    loaded = load_model(path)

    assert type(loaded) is type(model)
    assert loaded.get_params() == model.get_params()
    assert loaded.booster_.serialize() == model.booster_.serialize()
    assert (loaded.best_iteration_, loaded.n_iter_) == (model.best_iteration_, model.n_iter_)
    assert loaded.metadata_ == {"target": "t"}
    np.testing.assert_array_equal(loaded.feature_names_in_, model.feature_names_in_)
    rows = frame.assign(colour=frame["colour"].cat.add_categories("unseen"))
    rows.loc[:5, "colour"] = "unseen"
    np.testing.assert_array_equal(loaded.predict(rows), model.predict(rows))
    np.testing.assert_array_equal(loaded.predict_raw(rows), model.predict_raw(rows))
    np.testing.assert_array_equal(loaded.pair_importances_, model.pair_importances_)
    for name in ("feature_means_", "feature_scales_"):
        np.testing.assert_array_equal(getattr(loaded, name), getattr(model, name))
    if target == "binary":
        np.testing.assert_array_equal(loaded.classes_, model.classes_)
        assert loaded.classes_.dtype == model.classes_.dtype
        np.testing.assert_array_equal(loaded.explain(rows), model.explain(rows))


def _damage(data, how):
    if how == "truncated":
        return data[:-20]
    if how == "flipped byte":
        mid = len(data) // 2
        return data[:mid] + bytes([data[mid] ^ 0x10]) + data[mid + 1:]
    if how == "foreign":
        return b"PK\x03\x04" + data[4:]
    if how == "newer version":
        return data[:8] + struct.pack("<I", 99) + data[12:]
    if how == "trailing bytes":
        return data + b"\0"
    return b""


@pytest.mark.parametrize("how, match", [
    ("truncated", "truncated"),
    ("flipped byte", "damaged"),
    ("foreign", "not a nimbrel model file"),
    ("newer version", "format version 99 is newer"),
    ("trailing bytes", "damaged"),
    ("empty", "not a nimbrel model file"),
])
def test_damaged_files_are_rejected_clearly(tmp_path, how, match):
    frame, targets = mixed_frame(n=80)
    path = tmp_path / "model.nimbrel"
    NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"]).save_model(path)
    path.write_bytes(_damage(path.read_bytes(), how))
    with pytest.raises(ModelFileError, match=match):
        load_model(path)


def _with_header(data, change, version=None):
    """The file bytes with its JSON header passed through ``change`` (and its version replaced)."""
    old_version, head_len, core_len = struct.unpack_from("<IQQ", data, 8)
    header = change(json.loads(data[28:28 + head_len]))
    head = json.dumps(header).encode()
    body = data[:8] + struct.pack("<IQQ", version or old_version, len(head), core_len)
    body += head + data[28 + head_len:28 + head_len + core_len]
    return body + struct.pack("<I", zlib.crc32(body))


def _as_first_version(header):
    del header["feature_scaling"], header["params"]["standardize"]
    return header


def _zero_scale(header):
    header["feature_scaling"]["scales"][0] = 0.0
    return header


def test_first_version_files_load_and_bad_scaling_is_refused(tmp_path):
    frame, targets = mixed_frame(n=80)
    path = tmp_path / "model.nimbrel"
    model = NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"])
    model.save_model(path)
    path.write_bytes(_with_header(path.read_bytes(), _as_first_version, version=1))
    loaded = load_model(path)
    assert loaded.standardize is False and loaded.feature_means_ is None
    np.testing.assert_array_equal(loaded.predict(frame), model.predict(frame))

    NimbrelRegressor(n_estimators=3, standardize=True).fit(frame, targets["regression"]).save_model(path)
    path.write_bytes(_with_header(path.read_bytes(), _zero_scale))
    with pytest.raises(ModelFileError, match="positive finite scales"):
        load_model(path)


def test_class_loader_checks_the_kind(tmp_path):
    frame, targets = mixed_frame(n=80)
    path = tmp_path / "model.nimbrel"
    NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"]).save_model(path)
    assert isinstance(NimbrelRegressor.load_model(path), NimbrelRegressor)
    with pytest.raises(ValueError, match="holds a NimbrelRegressor"):
        NimbrelClassifier.load_model(path)
    assert nimbrel.__version__ != "0+unknown"


def test_save_writes_through_a_temporary_file_of_its_own(tmp_path):
    frame, targets = mixed_frame(n=80)
    model = NimbrelRegressor(n_estimators=3).fit(frame, targets["regression"])
    path = tmp_path / "model.nimbrel"
    (tmp_path / "model.nimbrel.part").mkdir()  # in the way of a fixed temporary name
    model.save_model(path)
    model.save_model(path)  # replaces the file
    np.testing.assert_array_equal(load_model(path).predict(frame), model.predict(frame))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.nimbrel", "model.nimbrel.part"]
    plain = tmp_path / "plain"
    plain.write_bytes(b"")
    assert path.stat().st_mode == plain.stat().st_mode  # the permissions of any new file
    with pytest.raises(FileNotFoundError, match="does not exist"):
        model.save_model(tmp_path / "no" / "model.nimbrel")
