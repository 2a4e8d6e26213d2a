"""One runner per library (and per nimbrel configuration), behind one small
interface:

- ``label``: the name printed in the tables;
- ``package``: the distribution whose version the report shows;
- ``unsupported(ds)``: None, or why the runner cannot fit data set `ds`;
- ``fit(ds, settings, rounds)``: a model trained on the training rows;
- ``predict(model, ds, X)``: probabilities (classification) or values;
- peers also have ``staged(model, ds, X, rounds_list)``: predictions after each
  listed round count, and nimbrel runners ``fit_more(model, ds, extra)``.
"""

from dataclasses import asdict, dataclass


@dataclass
class Settings:
    """Training settings shared by every library: boosting rounds, depth
    (16 leaves at depth 4), histogram bins, learning rate, L2 penalty of the
    leaf values, minimum rows per leaf, threads and seed."""

    rounds: int = 60
    learning_rate: float = 0.12
    depth: int = 4
    bins: int = 64
    reg_lambda: float = 1.0
    min_leaf: int = 10
    threads: int = 2
    seed: int = 42

    @property
    def leaves(self):
        """Leaf count of a full tree of the configured depth."""
        return 2 ** self.depth

    def to_dict(self):
        """Plain dict, for passing to a child process."""
        return asdict(self)


def _registry():
    from bench.runners import nimbrel, peers
    runners = dict(nimbrel.RUNNERS)
    runners.update(peers.RUNNERS)
    return runners


RUNNERS = _registry()
REFERENCE = "lightgbm"


def get(name):
    """The runner registered as `name`."""
    return RUNNERS[name]
