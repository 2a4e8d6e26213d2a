"""Hand-made models for tests.

A pure-Python writer (and reader) of the packed little-endian model bytes
that `Booster.serialize` produces and `Booster.deserialize` loads, plus the
routing rule of a split node, to find the leaf a row reaches.

Typical use::

    from model_bytes import Model, split, stump, load
    b = load(Model(trees=[stump(split(0, 0.5), -1.0, 1.0)]))
    b.predict_raw(X)

Hand-made models default to regression (`objective` 1) with learning rate 1
so that predictions read leaf values directly.
"""

import math
import struct
from dataclasses import dataclass, field

import nimbrel_core

# is_leaf, value, kind, feature, feature2, threshold, weight, weight2, bias,
# left, right, nan_right, gain, dir_index, number of leaf values
NODE_FORMAT = "<Bdiiiddddiiidii"
NODE_SIZE = struct.calcsize(NODE_FORMAT)  # 81 bytes before the leaf values
HEADER_FORMAT = "<ddiiddi"  # base_score .. n_classes
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)  # 44


@dataclass
class Node:
    is_leaf: int = 1
    value: float = 0.0
    kind: int = 0
    feature: int = -1
    feature2: int = -1
    threshold: float = 0.0
    weight: float = 0.0
    weight2: float = 0.0
    bias: float = 0.0
    left: int = -1
    right: int = -1
    nan_right: int = 0
    gain: float = 0.0
    dir_index: int = -1
    leaf_values: list = field(default_factory=list)

    def pack(self) -> bytes:
        head = struct.pack(
            NODE_FORMAT, self.is_leaf, self.value, self.kind, self.feature, self.feature2,
            self.threshold, self.weight, self.weight2, self.bias, self.left, self.right,
            self.nan_right, self.gain, self.dir_index, len(self.leaf_values))
        return head + _doubles(self.leaf_values)


def leaf(value=0.0):
    return Node(value=value)


def class_leaf(values):
    """Multiclass leaf: one output per class, scalar value 0."""
    return Node(leaf_values=list(values))


def split(feature, threshold, left=1, right=2, nan_right=0, gain=0.0):
    """Single-feature split: right when x[feature] >= threshold."""
    return Node(is_leaf=0, kind=1, feature=feature, threshold=threshold,
                left=left, right=right, nan_right=nan_right, gain=gain)


def pair_split(feature, feature2, weight, weight2, bias, left=1, right=2, nan_right=0, kind=2, gain=0.0):
    """Pair split: right when (x[feature]*weight + x[feature2]*weight2) + bias >= 0."""
    return Node(is_leaf=0, kind=kind, feature=feature, feature2=feature2, weight=weight,
                weight2=weight2, bias=bias, left=left, right=right, nan_right=nan_right, gain=gain)


def dir_split(dir_index, bias, left=1, right=2, nan_right=1, gain=0.0):
    """Direction split: right when bias + sum(D[e]*x[e]) >= 0."""
    return Node(is_leaf=0, dir_index=dir_index, bias=bias, left=left, right=right,
                nan_right=nan_right, gain=gain)


def stump(node, left, right):
    """Three-node tree: `node` at the root, its two children as leaves.

    `left` / `right` are leaf values (floats) or ready-made leaf Nodes."""
    node.left, node.right = 1, 2
    as_leaf = lambda v: v if isinstance(v, Node) else leaf(v)  # noqa: E731
    return [node, as_leaf(left), as_leaf(right)]


@dataclass
class Model:
    trees: list = field(default_factory=list)
    base_score: float = 0.0
    learning_rate: float = 1.0
    objective: int = 1
    clip: int = 0
    y_min: float = 0.0
    y_max: float = 0.0
    n_classes: int = 1
    n_features: int = None  # None: the smallest count the trees, directions and importances need
    gain_importance: list = None  # None: n_features zeros
    coef_importance: list = None  # None: zeros, as many as gain_importance
    pair_importance: list = None  # None: n_features squared zeros
    directions: list = field(default_factory=list)
    class_init: list = field(default_factory=list)  # None: the string ends after the directions

    def features(self) -> int:
        if self.n_features is not None:
            return self.n_features
        need = len(self.gain_importance or [])
        for tree in self.trees:
            for nd in tree:
                need = max(need, nd.feature + 1, nd.feature2 + 1)
        for d in self.directions:
            need = max(need, len(d))
        return need

    def to_bytes(self) -> bytes:
        nf = self.features()
        gain = [0.0] * nf if self.gain_importance is None else self.gain_importance
        P = len(gain)
        coef = [0.0] * P if self.coef_importance is None else self.coef_importance
        assert len(coef) == P, "both importance arrays share one count"
        pair = [0.0] * (nf * nf) if self.pair_importance is None else self.pair_importance
        out = [struct.pack(HEADER_FORMAT, self.base_score, self.learning_rate, self.objective,
                           self.clip, self.y_min, self.y_max, self.n_classes),
               _counted(gain),
               struct.pack("<i", nf), _doubles(coef),
               _counted(pair),
               struct.pack("<i", len(self.trees))]
        for tree in self.trees:
            out.append(struct.pack("<i", len(tree)))
            out.extend(nd.pack() for nd in tree)
        out.append(struct.pack("<i", len(self.directions)))
        out.extend(_counted(d) for d in self.directions)
        if self.class_init is not None:
            out.append(_counted(self.class_init))
        return b"".join(out)


def read_model(data: bytes) -> Model:
    """Parse model bytes (trailing bytes ignored; a missing class-init block
    gives class_init None)."""
    pos = 0

    def take(fmt):
        nonlocal pos
        vals = struct.unpack_from(fmt, data, pos)
        pos += struct.calcsize(fmt)
        return vals

    def doubles(n):
        return list(take(f"<{n}d")) if n else []

    base, lr, obj, clip, y_min, y_max, k = take(HEADER_FORMAT)
    (P,) = take("<i")
    gain = doubles(P)
    (nf,) = take("<i")
    coef = doubles(P)
    pair = doubles(take("<i")[0])
    trees = []
    for _ in range(take("<i")[0]):
        tree = []
        for _ in range(take("<i")[0]):
            *fixed, L = take(NODE_FORMAT)
            tree.append(Node(*fixed, leaf_values=doubles(L)))
        trees.append(tree)
    directions = [doubles(take("<i")[0]) for _ in range(take("<i")[0])]
    class_init = doubles(take("<i")[0]) if pos < len(data) else None
    return Model(trees=trees, base_score=base, learning_rate=lr, objective=obj, clip=clip,
                 y_min=y_min, y_max=y_max, n_classes=k, n_features=nf, gain_importance=gain,
                 coef_importance=coef, pair_importance=pair, directions=directions,
                 class_init=class_init)


def load(model, **booster_args):
    """A Booster (built with `booster_args`) holding `model` (a Model or bytes)."""
    b = nimbrel_core.Booster(**booster_args)
    b.deserialize(model.to_bytes() if isinstance(model, Model) else model)
    return b


# ---------------------------------------------------------------------------
# Routing: which child a split node sends a row to.

def goes_right(nd: Node, x, directions) -> bool:
    if nd.dir_index >= 0:
        s = nd.bias
        for e, d in enumerate(directions[nd.dir_index]):
            if d != 0.0:
                if math.isnan(x[e]):
                    return nd.nan_right != 0
                s = s + d * x[e]
        return not s < 0.0
    if nd.kind == 1:
        v = x[nd.feature]
        if math.isnan(v):
            return nd.nan_right != 0
        return not v < nd.threshold
    a, b = x[nd.feature], x[nd.feature2]
    if math.isnan(a) or math.isnan(b):
        return nd.nan_right != 0
    return not (a * nd.weight + b * nd.weight2) + nd.bias < 0.0


def find_leaf(tree, x, directions) -> Node:
    nd = tree[0]
    while not nd.is_leaf:
        nd = tree[nd.right if goes_right(nd, x, directions) else nd.left]
    return nd


def _doubles(values) -> bytes:
    return struct.pack(f"<{len(values)}d", *values)


def _counted(values) -> bytes:
    return struct.pack("<i", len(values)) + _doubles(values)
