"""Progress reports during training, fed by the core's per-round callback.

The core calls ``callback(round, val_loss)`` after every boosting round, on
the calling thread; ``round`` counts from 0 within the call and ``val_loss``
is the validation loss when early stopping is active, else None. The
reporters below only read these values: they never change the model.
"""

from __future__ import annotations

import sys
import time


def _format_loss(val_loss) -> str:
    return "" if val_loss is None else f"  valid loss {val_loss:.6g}"


class LineProgress:
    """Print one plain line after the first round, every ``every`` rounds and at the last round.

    Parameters
    ----------
    total : int
        Number of rounds the call will run at most.
    every : int, default=1
        Print every this many rounds.
    stream : file-like, default=None
        Where to write; standard output when None.
    prefix : str, default="[nimbrel]"
        Text at the start of each line.
    interval : float, default=None
        Also print when this many seconds have passed since the last line.
    """

    def __init__(self, total, every=1, stream=None, prefix="[nimbrel]", interval=None):
        self.total = int(total)
        self.every = max(1, int(every))
        self.stream = stream
        self.prefix = prefix
        self.interval = interval
        self.start = self.last = time.perf_counter()

    def __call__(self, round_index, val_loss):
        done = round_index + 1
        now = time.perf_counter()
        due = self.interval is not None and now - self.last >= self.interval
        if done == 1 or done % self.every == 0 or done == self.total or due:
            self.last = now
            out = self.stream if self.stream is not None else sys.stdout
            print(f"{self.prefix} round {done}/{self.total}{_format_loss(val_loss)}  "
                  f"elapsed {now - self.start:.1f}s", file=out, flush=True)

    def close(self):
        """Nothing to release; present so every reporter can be closed alike."""


class BarProgress:
    """A tqdm bar over the rounds, with the validation loss as its postfix.

    Parameters
    ----------
    total : int
        Number of rounds the call will run at most.
    stream : file-like, default=None
        Where to draw the bar; standard error when None.
    """

    def __init__(self, total, stream=None):
        from tqdm.auto import tqdm

        self.bar = tqdm(total=int(total), unit="round", desc="training", file=stream or sys.stderr,
                        dynamic_ncols=True, leave=True)

    def __call__(self, round_index, val_loss):
        if val_loss is not None:
            self.bar.set_postfix_str(f"valid loss {val_loss:.6g}", refresh=False)
        self.bar.update(round_index + 1 - self.bar.n)

    def close(self):
        """Close the bar (also after an interrupted fit)."""
        self.bar.close()


def chain(callbacks):
    """One callback that calls each of ``callbacks`` in order, or None when there are none."""
    callbacks = [cb for cb in callbacks if cb is not None]
    if not callbacks:
        return None
    if len(callbacks) == 1:
        return callbacks[0]

    def call_all(round_index, val_loss):
        for cb in callbacks:
            cb(round_index, val_loss)

    return call_all
