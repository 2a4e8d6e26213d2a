"""The process survives what users do to it: forked workers, Ctrl-C during
training, exceptions raised between rounds, failures inside parallel loops."""
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import _nimbrel_internals as ni
import nimbrel_core as nc
from conftest import default_sigint, fitted, log_loss, make_data, node_depths, run_with_threads
from model_bytes import read_model
from reference_model import RefBooster


# --- the parallel-loop helper -----------------------------------------------------------

@pytest.mark.parametrize("n, threads", [(10, 3), (2, 4), (7, 1), (0, 2), (100001, 2)])
def test_blocks_cover_the_items_in_order(n, threads):
    blocks = ni.parallel_blocks(n, threads)
    covered = [i for begin, end, _ in blocks for i in range(begin, end)] if n < 1000 else None
    if covered is not None:
        assert covered == list(range(n))
    assert blocks[0][0] == 0 and blocks[-1][1] == n
    sizes = [end - begin for begin, end, _ in blocks]
    assert max(sizes) - min(sizes) <= 1


@pytest.mark.parametrize("n, weights, expected", [
    (100, [3.0, 1.0], [(0, 75), (75, 100)]),
    (10, [1.0, 1.0, 2.0], [(0, 3), (3, 5), (5, 10)]),
    (2, [1000.0, 1.0], [(0, 2), (2, 2)]),
    # a thread without a usable pace: equal blocks
    (11, [0.0, 1.0], [(0, 6), (6, 11)]),
    (11, [float("nan"), 1.0], [(0, 6), (6, 11)]),
    (11, [float("inf"), 1.0], [(0, 6), (6, 11)]),
])
def test_weighted_blocks_cover_the_items_in_order(n, weights, expected):
    blocks = ni.parallel_blocks(n, len(weights), weights=weights)
    assert [(begin, end) for begin, end, _ in blocks] == expected


@pytest.mark.parametrize("n, chunk, threads", [(10, 3, 2), (9, 3, 2), (5, 8, 2), (0, 4, 2), (40000, 128, 2),
                                               (1000, 7, 1)])
def test_chunks_cover_the_items_once(n, chunk, threads):
    chunks, used = ni.parallel_chunks(n, chunk, threads)
    # One thread, or a single chunk, runs on the calling thread in one call.
    split = threads > 1 and n > chunk
    expected = [(b, min(n, b + chunk)) for b in range(0, n, chunk)] if split else [(0, n)]
    assert chunks == expected
    assert 1 <= used <= threads


def test_a_failing_chunk_raises_after_the_join():
    with pytest.raises(RuntimeError, match="chunk at 640 failed"):
        ni.parallel_chunks(100000, 128, 2, fail_at=640)


@pytest.mark.parametrize("failure, error", [("memory", MemoryError), ("runtime", RuntimeError)])
@pytest.mark.parametrize("fail_thread", [0, 1])
def test_a_failing_block_raises_after_the_join(failure, error, fail_thread):
    # An exception on any thread reaches the caller as a Python exception
    # instead of terminating the process.
    with pytest.raises(error):
        ni.parallel_blocks(50000, 2, fail_thread, failure)


# --- forked workers ---------------------------------------------------------------------

FORK_SCRIPT = """
import multiprocessing as mp
import numpy as np
import nimbrel_core as nc

rng = np.random.default_rng(0)
X = rng.normal(size=(12000, 6))
y = (X[:, 0] + X[:, 1] * X[:, 2] > 0).astype(float)

def train():
    b = nc.Booster(n_estimators=3, max_depth=3)
    b.fit(X, y)
    return b.serialize(), b.predict_proba(X).tobytes()

parent = train()  # the parent's OpenMP threads now exist

def work(_):
    return train() == parent

if __name__ == "__main__":
    with mp.get_context("fork").Pool(2) as pool:
        print(all(pool.map(work, range(4))))
"""


def test_forked_workers_train_and_predict():
    assert run_with_threads(FORK_SCRIPT, 2, timeout=120).strip() == "True"


# --- Ctrl-C and exceptions between rounds ----------------------------------------------

SIGINT_SCRIPT = """
import sys
import numpy as np
import nimbrel_core as nc

rng = np.random.default_rng(0)
X = rng.normal(size=(20000, 8))
y = (X[:, 0] + X[:, 1] > 0).astype(float)
b = nc.Booster(n_estimators=3)
b.fit(X, y)
before = b.serialize()
b = nc.Booster(n_estimators=3)
b.deserialize(before)

def progress(round, loss):
    if round == 0:
        print("training", flush=True)

try:
    b.fit(X, y, callback=progress) if sys.argv[1] == "fit" else b.fit_more(X, y, 10**9, callback=progress)
except KeyboardInterrupt:
    print("interrupted", b.serialize() == before, flush=True)
"""


@pytest.mark.parametrize("call", ["fit", "fit_more"])
def test_ctrl_c_interrupts_training_and_leaves_the_model_as_it_was(call, tmp_path):
    script = tmp_path / "sigint.py"
    script.write_text(SIGINT_SCRIPT.replace("n_estimators=3)\nb.deserialize", "n_estimators=10**9)\nb.deserialize"))
    proc = subprocess.Popen([sys.executable, str(script), call], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, preexec_fn=default_sigint)
    try:
        assert proc.stdout.readline().strip() == "training"
        time.sleep(0.2)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        proc.kill()
    assert proc.returncode == 0, err
    assert out.strip() == "interrupted True"


class Stop(Exception):
    pass


def stop_at(k):
    def callback(round, loss):
        if round == k:
            raise Stop
    return callback


def state(b, X):
    return b.serialize(), b.best_iteration(), b.predict_raw(X).tobytes()


@pytest.mark.parametrize("validation", [False, True])
def test_exception_from_the_callback_leaves_the_model_unchanged(validation):
    X, y = make_data(0, n=300)
    kw = dict(X_val=X[:100], y_val=y[:100], es_patience=3) if validation else {}
    b = nc.Booster(n_estimators=6, subsample=0.7)
    b.fit(X, y, **kw)
    before = state(b, X)
    with pytest.raises(Stop):
        b.fit(X[::-1].copy(), y[::-1].copy(), callback=stop_at(2), **kw)
    assert state(b, X) == before
    with pytest.raises(Stop):
        b.fit_more(X, y, 5, callback=stop_at(3))
    assert state(b, X) == before
    # The random engine is untouched too: continuing gives what it gave before.
    twin = nc.Booster(n_estimators=6, subsample=0.7)
    twin.fit(X, y, **kw)
    b.fit_more(X, y, 2)
    twin.fit_more(X, y, 2)
    assert b.serialize() == twin.serialize()


def test_callback_sees_every_round_and_changes_nothing():
    X, y = make_data(0, n=300)
    seen = []
    b = nc.Booster(n_estimators=5)
    b.fit(X, y, callback=lambda r, loss: seen.append((r, loss)))
    assert seen == [(r, None) for r in range(5)]
    assert b.serialize() == fitted(X, y, n_estimators=5).serialize()
    seen.clear()
    b.fit_more(X, y, 2, callback=lambda r, loss: seen.append((r, loss)))
    assert seen == [(0, None), (1, None)]


def test_callback_receives_the_validation_loss():
    X, y = make_data(0, n=300)
    Xv, yv = X[:120], y[:120]
    losses = []
    b = nc.Booster(n_estimators=8, learning_rate=0.3)
    b.fit(X, y, X_val=Xv, y_val=yv, es_patience=50, callback=lambda r, loss: losses.append(loss))
    assert len(losses) == 8
    # The loss after round k is the log loss of the first k + 1 trees on the validation rows.
    assert losses[-1] == pytest.approx(log_loss(b.predict_raw(Xv), yv), rel=1e-12)


def test_callback_must_be_callable():
    X, y = make_data(0, n=300)
    b = nc.Booster(n_estimators=2)
    with pytest.raises(TypeError, match="callback"):
        b.fit(X, y, callback=3)
    assert b.n_trees() == 0


# --- very deep trees -------------------------------------------------------------------

# Weights doubling from row to row make every split peel off the heaviest
# row, so the tree is a chain about as deep as there are rows. The fit runs
# in a thread with a small stack: growth must not recurse per level.
DEEP_SCRIPT = """
import sys, threading
import numpy as np
import nimbrel_core as nc

n = 332
x = np.arange(n, dtype=float)
X = np.column_stack([x, np.cos(x)])[:, : int(sys.argv[1])]
y = (np.arange(n) % 2).astype(float)
w = 2.0 ** x * 1e-3
out = {}

def fit():
    b = nc.Booster(objective=1, n_estimators=1, max_depth=10**6, min_samples=0, max_bins=512,
                   reg_lambda=0.0, max_lineage=int(sys.argv[2]))
    b.fit(X, y, sample_weight=w)
    out["bytes"] = b.serialize().hex()

threading.stack_size(128 * 1024)
t = threading.Thread(target=fit)
t.start()
t.join()
print(out["bytes"])
"""


@pytest.mark.parametrize("p, max_lineage, min_depth", [(1, 0, 300), (2, 1, 90)], ids=["histogram", "lineage"])
def test_very_deep_trees_grow_without_recursion(p, max_lineage, min_depth):
    blob = bytes.fromhex(run_with_threads(DEEP_SCRIPT, 2, p, max_lineage).strip())
    tree = read_model(blob).trees[0]
    assert max(node_depths(tree)) >= min_depth
    # Node numbering, random draws and every value are those of a recursive
    # grower (the pure-Python reference recurses).
    n = 332
    x = np.arange(n, dtype=float)
    X = np.column_stack([x, np.cos(x)])[:, :p]
    ref = RefBooster(objective=1, n_estimators=1, max_depth=10**6, min_samples=0, max_bins=512, reg_lambda=0.0,
                     max_lineage=max_lineage)
    ref.fit(X, (np.arange(n) % 2).astype(float), sample_weight=2.0 ** x * 1e-3)
    assert blob == ref.serialize()
