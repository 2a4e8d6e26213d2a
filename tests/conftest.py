"""Helpers shared by the test modules."""
import json
import os
import subprocess
import sys
import textwrap

import pytest


def run_with_threads(script, threads, *args, stdin=None, timeout=300):
    """Runs a Python snippet in a fresh interpreter with OMP_NUM_THREADS set
    and returns its standard output (the snippet must exit with status 0)."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)], input=stdin, env=env,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"OMP_NUM_THREADS={threads}: {proc.stderr}"
    return proc.stdout


def outputs_by_thread_count(script, thread_counts, *args, **kw):
    """{threads: parsed JSON output} of the snippet for each thread count."""
    return {t: json.loads(run_with_threads(script, t, *args, **kw)) for t in thread_counts}


@pytest.fixture
def thread_runner():
    return run_with_threads
