"""The example scripts run against the current API and report what they
promise (the CSV example is run by the command-line tests)."""
import pathlib
import subprocess
import sys

import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.mark.parametrize("script, expected", [
    ("train_and_evaluate.py", "reloaded predictions identical: True"),
    ("cross_validate_with_encoding.py", "5-fold log loss:"),
])
def test_example_runs(script, expected):
    proc = subprocess.run([sys.executable, str(EXAMPLES / script)], capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert expected in proc.stdout
