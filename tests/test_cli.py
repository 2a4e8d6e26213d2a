"""The command line, run as a user would: subprocesses on CSV files."""

import io
import os
import signal
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import nimbrel
from nimbrel import cli
from conftest import default_sigint

ROOT = Path(__file__).resolve().parents[1]


def nimbrel_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "nimbrel", *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=300)


def ok(proc):
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    return proc.stdout


@pytest.fixture(scope="module")
def example_data(tmp_path_factory):
    """The breast cancer CSV files written by the example script."""
    folder = tmp_path_factory.mktemp("data")
    subprocess.run([sys.executable, str(ROOT / "examples" / "breast_cancer_csv.py"), str(folder)], check=True,
                   capture_output=True, timeout=120)
    return folder


def test_train_predict_importance_explain(example_data, tmp_path):
    model = tmp_path / "model.nimbrel"
    out = ok(nimbrel_cli("train", example_data / "train.csv", "--target", "diagnosis",
                         "--valid", example_data / "valid.csv", "--param", "n_estimators=40",
                         "--param", "n_screen=8", "--output", model, cwd=tmp_path))
    assert "task: classification" in out and "validation: accuracy" in out

    ok(nimbrel_cli("predict", model, example_data / "test.csv", "--output", "pred.csv", cwd=tmp_path))
    pred = pd.read_csv(tmp_path / "pred.csv")
    test = pd.read_csv(example_data / "test.csv")
    assert list(pred.columns) == ["prediction", "proba_benign", "proba_malignant"]
    assert (pred["prediction"] == test["diagnosis"]).mean() > 0.85
    loaded = nimbrel.load_model(model)
    np.testing.assert_allclose(pred["proba_malignant"],
                               loaded.predict_proba(test.drop(columns="diagnosis"))[:, 1], rtol=1e-15)

    out = ok(nimbrel_cli("evaluate", model, example_data / "test.csv", cwd=tmp_path))
    assert "held-out" in out and "log loss" in out

    out = ok(nimbrel_cli("importance", model, "--top", "5", "--plot", "imp.png", cwd=tmp_path))
    assert len([line for line in out.splitlines() if line.strip()[:1].isdigit()]) == 5
    assert (tmp_path / "imp.png").read_bytes()[:4] == b"\x89PNG"

    ok(nimbrel_cli("explain", model, example_data / "test.csv", "--output", "why.csv", "--plot", "row.png",
                   "--row", "2", cwd=tmp_path))
    why = pd.read_csv(tmp_path / "why.csv")
    assert list(why.columns[-2:]) == ["remainder", "raw_score"]
    np.testing.assert_allclose(why.iloc[:, :-1].sum(axis=1), why["raw_score"], atol=1e-9)
    assert (tmp_path / "row.png").read_bytes()[:4] == b"\x89PNG"

    # Options checked before any output is written.
    bad_row = nimbrel_cli("explain", model, example_data / "test.csv", "--output", "late.csv", "--plot", "r.png",
                          "--row", "100000", cwd=tmp_path)
    assert bad_row.returncode == 1 and "--row 100000: expected a row number" in bad_row.stderr
    assert not (tmp_path / "late.csv").exists()
    no_top = nimbrel_cli("importance", model, "--top", "0", cwd=tmp_path)
    assert no_top.returncode != 0 and "expected a positive integer, got '0'" in no_top.stderr


def test_text_columns_and_numeric_regression_target(tmp_path):
    rng = np.random.default_rng(1)
    n = 200
    city = rng.choice(["oslo", "rome", "lima"], size=n)
    frame = pd.DataFrame({"city": city, "x": rng.normal(size=n)})
    frame["price"] = frame["x"] * 2 + np.where(city == "rome", 3.0, 0.0) + rng.normal(scale=0.1, size=n)
    frame.to_csv(tmp_path / "train.csv", index=False)
    frame.iloc[:5].assign(city=["oslo", "paris", "rome", "lima", "oslo"]).to_csv(tmp_path / "new.csv", index=False)
    out = ok(nimbrel_cli("train", "train.csv", "--target", "price", "--param", "n_estimators=30",
                         "--output", "m.nimbrel", cwd=tmp_path))
    assert "task: regression" in out and "(1 categorical)" in out
    ok(nimbrel_cli("predict", "m.nimbrel", "new.csv", "--output", "p.csv", cwd=tmp_path))
    pred = pd.read_csv(tmp_path / "p.csv")["prediction"]
    assert pred[2] - pred[0] > 1.5  # rome is dearer than oslo; paris (unseen) still predicts
    assert np.isfinite(pred).all()


def test_identifier_columns_are_flagged_and_can_be_dropped(tmp_path):
    rng = np.random.default_rng(2)
    n = 300
    frame = pd.DataFrame({"order_id": [f"A{i:05d}" for i in rng.permutation(n)], "shop": rng.choice(["n", "s"], n),
                          "x": rng.normal(size=n)})
    frame["y"] = (frame["x"] + rng.normal(size=n) > 0).astype(int)
    frame.to_csv(tmp_path / "train.csv", index=False)
    kept = nimbrel_cli("train", "train.csv", "--target", "y", "--quiet", "--output", "kept.nimbrel", cwd=tmp_path)
    assert "(2 categorical)" in ok(kept)
    assert "column 'order_id' holds 300 distinct texts in 300 rows" in kept.stderr
    assert "--drop order_id" in kept.stderr and "'shop'" not in kept.stderr

    dropped = nimbrel_cli("train", "train.csv", "--target", "y", "--quiet", "--drop", "order_id",
                          "--output", "dropped.nimbrel", cwd=tmp_path)
    assert "2 features (1 categorical)" in ok(dropped) and "warning" not in dropped.stderr
    assert list(nimbrel.load_model(tmp_path / "dropped.nimbrel").feature_names_in_) == ["shop", "x"]
    ok(nimbrel_cli("predict", "dropped.nimbrel", "train.csv", "--output", "p.csv", cwd=tmp_path))


def test_stray_text_cells_in_numeric_columns_and_targets(tmp_path):
    rng = np.random.default_rng(3)
    n = 400
    frame = pd.DataFrame({"age": rng.integers(18, 70, size=n).astype(str), "x": rng.normal(size=n),
                          "grade": rng.choice(["1", "2", "3+"], size=n)})  # "3+" is a level, not a missing number
    frame["y"] = (frame["age"].astype(int) > 40).astype(int).astype(str)
    frame.loc[5, "age"] = "?"
    frame.loc[[7, 8, 9, 10], "y"] = ["?", "-", "n/a ", "Unknown"]
    frame.to_csv(tmp_path / "train.csv")  # with pandas' unnamed index column
    out = nimbrel_cli("train", "train.csv", "--target", "y", "--drop", "Unnamed: 0", "--param", "n_estimators=20",
                      "--quiet", "--output", "m.nimbrel", cwd=tmp_path)
    assert "3 features (1 categorical)" in ok(out) and "dropped 4 rows" in out.stdout
    assert "column 'age' of train.csv: 1 cell that marks a missing value ('?') read as missing" in out.stderr
    assert "target column 'y': 4 cells that mark a missing value" in out.stderr
    model = nimbrel.load_model(tmp_path / "m.nimbrel")
    np.testing.assert_array_equal(model.classes_, [0, 1])

    # Ages never seen in training are numbers, not unknown categories.
    new = pd.DataFrame({"age": ["14", "unknown", "69"], "x": [0.0, 0.0, 0.0], "grade": ["1", "2", "3+"]})
    new.to_csv(tmp_path / "new.csv", index=False)
    out = nimbrel_cli("predict", "m.nimbrel", "new.csv", "--output", "p.csv", cwd=tmp_path)
    assert "('unknown') read as missing" in ok(out) + out.stderr
    pred = pd.read_csv(tmp_path / "p.csv")
    assert list(pred.columns) == ["prediction", "proba_0", "proba_1"]
    assert pred["prediction"].tolist()[::2] == [0, 1]
    new.assign(age=["old", "young", "14"]).to_csv(tmp_path / "text.csv", index=False)
    out = nimbrel_cli("predict", "m.nimbrel", "text.csv", "--output", "p.csv", cwd=tmp_path)
    assert out.returncode == 1 and "column 'age' of text.csv: expected numbers, found text such as 'old'" in out.stderr


def test_labels_that_look_like_numbers_stay_labels(tmp_path):
    rng = np.random.default_rng(4)
    n = 300
    frame = pd.DataFrame({"x": rng.normal(size=n)})
    frame["kids"] = np.where(frame["x"] < -0.5, "1", np.where(frame["x"] < 0.5, "2", "3+"))
    frame.to_csv(tmp_path / "train.csv", index=False)
    frame[frame["kids"] != "3+"].to_csv(tmp_path / "test.csv", index=False)
    ok(nimbrel_cli("train", "train.csv", "--target", "kids", "--valid", "test.csv", "--param", "n_estimators=10",
                   "--quiet", "--output", "m.nimbrel", cwd=tmp_path))
    assert "accuracy" in ok(nimbrel_cli("evaluate", "m.nimbrel", "test.csv", cwd=tmp_path))


def test_explain_names_its_own_columns_apart_from_the_features(tmp_path):
    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"remainder": rng.normal(size=200), "raw_score": rng.normal(size=200)})
    frame["y"] = frame["remainder"] + frame["raw_score"]
    frame.to_csv(tmp_path / "train.csv", index=False)
    ok(nimbrel_cli("train", "train.csv", "--target", "y", "--param", "n_estimators=5", "--quiet",
                   "--output", "m.nimbrel", cwd=tmp_path))
    ok(nimbrel_cli("explain", "m.nimbrel", "train.csv", "--output", "why.csv", cwd=tmp_path))
    why = pd.read_csv(tmp_path / "why.csv")
    assert list(why.columns) == ["remainder", "raw_score", "remainder_", "raw_score_"]
    np.testing.assert_allclose(why.iloc[:, :3].sum(axis=1), why["raw_score_"], atol=1e-9)


def test_a_closed_output_pipe_ends_quietly(example_data, tmp_path):
    ok(nimbrel_cli("train", example_data / "train.csv", "--target", "diagnosis", "--param", "n_estimators=3",
                   "--quiet", "--output", "m.nimbrel", cwd=tmp_path))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}  # output buffered as usual
    proc = subprocess.Popen([sys.executable, "-m", "nimbrel", "importance", "m.nimbrel", "--top", "30"], cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    proc.stdout.close()  # like `| head -0`
    assert proc.wait(timeout=120) == 141
    assert proc.stderr.read() == ""


@pytest.mark.parametrize("args, message", [
    (["train", "missing.csv", "--target", "y", "--output", "m"], "missing.csv: no such file"),
    (["train", "{data}/train.csv", "--target", "nope", "--output", "m"], "no column 'nope'"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--task", "regression", "--output", "m"],
     "target column 'diagnosis': expected numbers, found text such as 'benign'"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--param", "depth=3", "--output", "m"],
     "unknown parameter 'depth'"),
    (["predict", "{data}/train.csv", "{data}/test.csv", "--output", "p.csv"], "not a nimbrel model file"),
    (["train", "{data}/train.csv"], "required: --target"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--drop", "nope", "--output", "m"], "no column 'nope'"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--drop", "diagnosis", "--output", "m"],
     "--drop diagnosis: that is the target column"),
    # Checked before any file is read or any training.
    (["train", "missing.csv", "--target", "y", "--param", "depth=3", "--output", "m"], "unknown parameter 'depth'"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--output", "no/m"], "the folder no does not exist"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--output", "{data}/train.csv"], "is also an input"),
    (["train", "{data}/train.csv", "--target", "diagnosis", "--param", "n_estimators=true", "--output", "m"],
     "n_estimators: expected an integer, got True"),
    (["explain", "m", "{data}/test.csv", "--output", "e.csv", "--row", "3"], "--row chooses the row that --plot"),
    (["explain", "m", "{data}/test.csv", "--output", "e.csv", "--plot", "e.xyz"], "unknown image type '.xyz'"),
    (["predict", "{data}/train.csv", "{data}/test.csv", "--output", "{data}/test.csv"], "is also an input"),
    (["predict", "m", "{data}/test.csv", "--output", "new/"], "new/: names a folder"),
    (["importance", "m", "--plot", "chart.pgf"], "unknown image type '.pgf'"),
    (["train", "missing.csv", "--target", "y", "--task", "classification", "--param", "loss=1", "--output", "m"],
     "unknown parameter 'loss'"),
])
def test_bad_input_gives_one_line_and_nonzero_status(example_data, tmp_path, args, message):
    proc = nimbrel_cli(*[a.format(data=example_data) for a in args], cwd=tmp_path)
    assert proc.returncode != 0
    assert message in proc.stderr
    assert len(proc.stderr.strip().splitlines()) == 1, proc.stderr


def test_interrupted_training_exits_cleanly(example_data, tmp_path):
    proc = subprocess.Popen(
        [sys.executable, "-m", "nimbrel", "train", str(example_data / "train.csv"), "--target", "diagnosis",
         "--param", "n_estimators=100000", "--param", "standardize=true", "--output", "never.nimbrel"],
        cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ),
        preexec_fn=default_sigint)
    try:
        line = proc.stderr.readline()  # the first progress line: training has started
        assert "round 1/100000" in line, line
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        start = time.perf_counter()
        _, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 130
    assert time.perf_counter() - start < 30
    assert err.strip().splitlines()[-1] == "nimbrel: interrupted" and "Traceback" not in err, err
    assert not (tmp_path / "never.nimbrel").exists()


@pytest.mark.parametrize("command", ["predict", "explain"])
def test_an_interrupted_write_leaves_the_previous_output(example_data, tmp_path, monkeypatch, command):
    monkeypatch.setattr(warnings, "showwarning", warnings.showwarning)  # main() installs its own
    model = tmp_path / "model.nimbrel"
    assert cli.main(["train", str(example_data / "train.csv"), "--target", "diagnosis", "--param",
                     "n_estimators=3", "--quiet", "--output", str(model)]) == 0
    output = tmp_path / "out.csv"
    output.write_text("the previous output\n")

    def interrupted(frame, path, **kwargs):
        Path(path).write_text("half a fil")
        raise KeyboardInterrupt

    monkeypatch.setattr(pd.DataFrame, "to_csv", interrupted)
    assert cli.main([command, str(model), str(example_data / "test.csv"), "--output", str(output)]) == 130
    assert output.read_text() == "the previous output\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.nimbrel", "out.csv"]


def test_outputs_through_a_symbolic_link_replace_the_file_it_points_to(example_data, tmp_path):
    ok(nimbrel_cli("train", example_data / "train.csv", "--target", "diagnosis", "--param", "n_estimators=3",
                   "--quiet", "--output", "m.nimbrel", cwd=tmp_path))
    (tmp_path / "real.csv").write_text("old\n")
    (tmp_path / "link.csv").symlink_to("real.csv")
    ok(nimbrel_cli("predict", "m.nimbrel", example_data / "test.csv", "--output", "link.csv", cwd=tmp_path))
    assert (tmp_path / "link.csv").is_symlink()
    assert (tmp_path / "real.csv").read_text().startswith("prediction,")


def test_predictions_to_standard_output_hold_only_the_table(example_data, tmp_path):
    ok(nimbrel_cli("train", example_data / "train.csv", "--target", "diagnosis", "--param", "n_estimators=3",
                   "--quiet", "--output", "m.nimbrel", cwd=tmp_path))
    out = nimbrel_cli("predict", "m.nimbrel", example_data / "test.csv", "--output", "/dev/stdout", cwd=tmp_path)
    table = pd.read_csv(io.StringIO(ok(out)))
    assert list(table.columns) == ["prediction", "proba_benign", "proba_malignant"]
    assert len(table) == len(pd.read_csv(example_data / "test.csv"))
    assert "wrote" in out.stderr
