"""Runs one measurement in a fresh child process.

Every fit is measured in its own interpreter so that its peak memory is its
own and no library's thread pool or allocator state carries over to the
next model. The task goes to the child as JSON on standard input; the child
prints its result as one JSON line behind a marker on standard output (the
libraries may print there too) and its messages go to standard error.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

MARKER = "@@bench-result@@ "
ROOT = Path(__file__).resolve().parent.parent


def run_child(task, threads):
    """Runs `task` (a dict with a "kind") in a child with `threads` OpenMP
    threads; returns the child's result dict, or {"error": text}."""
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    proc = subprocess.run([sys.executable, "-m", "bench.child"], input=json.dumps(task), capture_output=True,
                          text=True, env=env, cwd=ROOT)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith(MARKER):
            return json.loads(line[len(MARKER):])
    tail = (proc.stderr.strip().splitlines() or ["exit status %d" % proc.returncode])[-1]
    sys.stderr.write(proc.stderr[-4000:])
    return {"error": tail}


def emit(result):
    """Prints a child's result for run_child (used by the child)."""
    sys.stdout.write(MARKER + json.dumps(result) + "\n")
    sys.stdout.flush()
