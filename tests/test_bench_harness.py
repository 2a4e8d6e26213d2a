"""Smoke test of the benchmark harness (bench/): one tiny comparison run of
one nimbrel configuration in a child process, no peer library needed. It
checks that the harness runs and reports, not how fast anything is."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_harness_reports_a_tiny_run(tmp_path):
    out = tmp_path / "results.md"
    proc = subprocess.run(
        [sys.executable, "-m", "bench", "--scale", "0.001", "--datasets", "rotated_binary,huber",
         "--models", "nimbrel-screen4", "--sections", "main", "--repeats", "1", "--passes", "2", "--rounds", "3",
         "--write-results", str(out)],
        cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    text = out.read_text()
    assert "- Commit: " in text and "- Machine: " in text
    assert "median of 2 fits in 2 passes" in text
    rows = [line for line in text.splitlines() if line.startswith("| nimbrel n_screen=4 |")]
    assert len(rows) == 2
    for row in rows:
        cells = [c.strip() for c in row.strip("|").split("|")]
        fit_s, metric = float(cells[1]), float(cells[-2])
        assert fit_s > 0 and metric > 0
