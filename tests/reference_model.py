"""Pure-Python model of training, used as an oracle for `Booster.fit`.

Everything here is written out operation by operation in plain Python floats
(IEEE doubles), in the association and summation order the training code
documents, so that a model trained here serializes to exactly the bytes of
`nimbrel_core.Booster(...).serialize()` after the same `fit` / `fit_more`
calls.  It covers binning, the objectives, the histogram builder with its
pair search and single-feature fallback, the lineage builder, row
subsampling, early stopping and the model byte writer.

Standard-library pieces that decide results are modelled exactly:
`std::mt19937`, libstdc++'s `uniform_int_distribution` (Lemire downscaling
for a 32-bit engine), libstdc++'s `std::shuffle` (two swap positions per
draw when the range allows) and libstdc++'s heap-based `std::partial_sort`
(which of several tied candidates survives the cut).

Single-threaded semantics throughout: in the pair search the first pair of
the list with the largest gain wins.

Usage::

    ref = RefBooster(n_estimators=3, max_depth=2)
    ref.fit(X, y)
    ref.serialize()   # bytes
"""

import bisect
import math
import struct

import numpy as np

from model_bytes import read_model
from std_random import MT19937, std_shuffle

MASK32 = 0xFFFFFFFF
INT32_MIN = -(1 << 31)
INF = math.inf
NAN = math.nan
# The NaN an x86 SSE operation produces from non-NaN operands (0/0, sqrt(-1),
# inf - inf): sign bit set, quiet, zero payload.
DEFAULT_NAN = struct.unpack("<d", bytes.fromhex("000000000000f8ff"))[0]


# --------------------------------------------------------------------------
# C numerics

def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def c_log(x):
    if x > 0.0:
        return math.log(x)
    if x == 0.0:
        return -INF
    return DEFAULT_NAN


def c_div(a, b):
    """a / b with IEEE semantics for a zero divisor."""
    try:
        return a / b
    except ZeroDivisionError:
        if a != a:
            return a
        if a == 0.0:
            return DEFAULT_NAN
        neg = (math.copysign(1.0, a) < 0) != (math.copysign(1.0, b) < 0)
        return -INF if neg else INF


def c_sqrt(x):
    if x != x:
        return x
    if x < 0.0:
        return DEFAULT_NAN
    return math.sqrt(x)


def trunc_i32(x):
    """Truncation of a double toward zero into int32 (x86: INT32_MIN when it
    does not fit)."""
    if x != x or x in (INF, -INF):
        return INT32_MIN
    v = int(x)
    if v < INT32_MIN or v > 0x7FFFFFFF:
        return INT32_MIN
    return v


def isnan(v):
    return v != v


def clamp_value(v, lo, hi):
    """lo when lo > v, otherwise min(v, hi) keeping a NaN v."""
    if lo > v:
        return lo
    return hi if hi < v else v


def masked_moments(x1, x2, gs, hs):
    """Hessian-weighted moments of two columns over the rows where neither is
    NaN, in row order: (S0, T0, S1, S2, S11, S22, S12, T1, T2) with T = -sum g."""
    S0 = T0 = S1 = S2 = S11 = S22 = S12 = T1 = T2 = 0.0
    for k in range(len(gs)):
        v1 = x1[k]
        v2 = x2[k]
        if isnan(v1) or isnan(v2):
            continue
        hk = hs[k]
        gk = gs[k]
        S0 += hk
        T0 -= gk
        S1 += hk * v1
        S2 += hk * v2
        S11 += hk * v1 * v1
        S22 += hk * v2 * v2
        S12 += hk * v1 * v2
        T1 -= gk * v1
        T2 -= gk * v2
    return S0, T0, S1, S2, S11, S22, S12, T1, T2


# --------------------------------------------------------------------------
# libstdc++ heap operations (std::partial_sort = __heap_select + __sort_heap)

def _push_heap(a, hole, top, value, comp):
    parent = (hole - 1) // 2 if hole > 0 else 0
    while hole > top and comp(a[parent], value):
        a[hole] = a[parent]
        hole = parent
        parent = (hole - 1) // 2 if hole > 0 else 0
    a[hole] = value


def _adjust_heap(a, hole, length, value, comp):
    top = hole
    second = hole
    while second < (length - 1) // 2:
        second = 2 * (second + 1)
        if comp(a[second], a[second - 1]):
            second -= 1
        a[hole] = a[second]
        hole = second
    if (length & 1) == 0 and second == (length - 2) // 2:
        second = 2 * (second + 1)
        a[hole] = a[second - 1]
        hole = second - 1
    _push_heap(a, hole, top, value, comp)


def _make_heap(a, length, comp):
    if length < 2:
        return
    parent = (length - 2) // 2
    while True:
        _adjust_heap(a, parent, length, a[parent], comp)
        if parent == 0:
            return
        parent -= 1


def _pop_heap(a, length, result, comp):
    value = a[result]
    a[result] = a[0]
    _adjust_heap(a, 0, length, value, comp)


def heap_select(a, k, comp):
    """The first k positions of `a` after libstdc++'s __heap_select (the set
    std::partial_sort keeps; its final order is not modelled)."""
    _make_heap(a, k, comp)
    for i in range(k, len(a)):
        if comp(a[i], a[0]):
            _pop_heap(a, k, i, comp)
    return a[:k]


# --------------------------------------------------------------------------
# Parameters and nodes

PARAM_DEFAULTS = dict(
    n_estimators=60, learning_rate=0.12, max_depth=4, max_bins=64, reg_lambda=1.0,
    min_samples=10, n_screen=-1, subsample=1.0, colsample=1.0, seed=42, objective=0,
    fast_dir=1, loss=0, alpha=0.9, clip=0, monotone=(), categorical=(), max_lineage=0)


class Params:
    def __init__(self, **kw):
        unknown = set(kw) - set(PARAM_DEFAULTS)
        if unknown:
            raise TypeError(f"unknown parameters {sorted(unknown)}")
        for name, default in PARAM_DEFAULTS.items():
            setattr(self, name, kw.get(name, default))
        self.learning_rate = float(self.learning_rate)
        self.reg_lambda = float(self.reg_lambda)
        self.subsample = float(self.subsample)
        self.colsample = float(self.colsample)
        self.alpha = float(self.alpha)
        self.monotone = [int(v) for v in self.monotone]
        self.categorical = [int(v) for v in self.categorical]


class Node:
    __slots__ = ("is_leaf", "value", "kind", "feature", "feature2", "threshold", "weight",
                 "weight2", "bias", "left", "right", "nan_right", "gain", "dir_index",
                 "leaf_values")

    def __init__(self):
        self.is_leaf = 1
        self.value = 0.0
        self.kind = 0
        self.feature = -1
        self.feature2 = -1
        self.threshold = 0.0
        self.weight = 0.0
        self.weight2 = 0.0
        self.bias = 0.0
        self.left = -1
        self.right = -1
        self.nan_right = 0
        self.gain = 0.0
        self.dir_index = -1
        self.leaf_values = []


def goes_right(nd, X, off, directions):
    """Routing rule for the row of flat X starting at `off`."""
    if nd.dir_index >= 0:
        s = nd.bias
        for e, d in enumerate(directions[nd.dir_index]):
            if d != 0.0:
                x = X[off + e]
                if isnan(x):
                    return nd.nan_right != 0
                s = s + d * x
        return not s < 0.0
    if nd.kind == 1:
        v = X[off + nd.feature]
        if isnan(v):
            return nd.nan_right != 0
        return not v < nd.threshold
    a = X[off + nd.feature]
    b = X[off + nd.feature2]
    if isnan(a) or isnan(b):
        return nd.nan_right != 0
    return not (a * nd.weight + b * nd.weight2) + nd.bias < 0.0


def leaf_index(tree, X, off, directions):
    i = 0
    nd = tree[0]
    while not nd.is_leaf:
        i = nd.right if goes_right(nd, X, off, directions) else nd.left
        nd = tree[i]
    return i


# --------------------------------------------------------------------------
# Binning

class Bins:
    def __init__(self):
        self.bin_codes = []
        self.edges = []
        self.bin_values = []
        self.has_missing = []


def unique_sorted(values):
    out = []
    for v in sorted(values):
        if not out or out[-1] != v:
            out.append(v)
    return out


def quantile_edges(s, q):
    c = len(s)
    cuts = []
    for k in range(1, q):
        if c == 1:
            cuts.append(s[0])
            continue
        position = ((k * 100.0) / q) / 100.0 * (c - 1)
        i = math.floor(position)
        cuts.append(s[i] + (position - i) * (s[min(i + 1, c - 1)] - s[i]))
    return cuts


def precompute_bins(X, n, p, max_bins, categorical):
    bins = Bins()
    bins.bin_codes = [0] * (n * p)
    for j in range(p):
        col = [X[i * p + j] for i in range(n)]
        s = [v for v in col if not isnan(v)]
        missing = len(s) < n
        c = len(s)
        if c == 0:
            bins.edges.append([])
            bins.bin_values.append([0.0])
            bins.has_missing.append(missing)
            continue
        s.sort()
        if categorical and categorical[j] != 0:
            u = unique_sorted(s)
            m = len(u)
            if m > 8192:
                E = unique_sorted(quantile_edges(s, 8192))
            elif m >= 2:
                E = [(u[k - 1] + u[k]) * 0.5 for k in range(1, m)]
            else:
                E = []
        elif missing:
            E = unique_sorted(quantile_edges(s, max(2, max_bins - 1)))
        elif max_bins <= 1:
            E = []
        else:
            E = unique_sorted(quantile_edges(s, max_bins))
        e = len(E)
        B = e + 2 if missing else e + 1
        sums = [0.0] * B
        counts = [0] * B
        for i, v in enumerate(col):
            if isnan(v):
                b = B - 1
            else:
                b = bisect.bisect_right(E, v)
                sums[b] += v
            counts[b] += 1
            bins.bin_codes[i * p + j] = b
        vals = []
        for b in range(B):
            if missing and b == B - 1:
                vals.append(0.0)
            elif counts[b] > 0:
                vals.append(sums[b] / counts[b])
            elif b == 0:
                vals.append(E[0] if E else s[0])
            else:
                vals.append(E[b - 1])
        bins.edges.append(E)
        bins.bin_values.append(vals)
        bins.has_missing.append(missing)
    return bins


# --------------------------------------------------------------------------
# Candidate sampling and screening

def get_feature_candidates(p, colsample, rng):
    cand = list(range(p))
    if not colsample < 1.0:
        return cand
    k = max(2, trunc_i32(float(math.ceil(colsample * p))))
    std_shuffle(cand, rng)
    cand = cand[:k] + [0] * max(0, k - len(cand))
    cand.sort()
    return cand


def screen(X, p, rows, g, n_screen, candidates):
    """g: indexable by training row (list or dict)."""
    if n_screen < 0 or n_screen >= len(candidates):
        return sorted(candidates)
    k = max(1, n_screen)
    n = len(rows)
    sg = 0.0
    for r in rows:
        sg += g[r]
    gbar = c_div(sg, float(n))
    ss = 0.0
    for r in rows:
        d = g[r] - gbar
        ss += d * d
    s_g = c_sqrt(c_div(ss, float(n)))
    score = [0.0] * p
    if s_g > 1e-12:
        for f in candidates:
            cnt = 0
            tot = 0.0
            for r in rows:
                x = X[r * p + f]
                if not isnan(x):
                    cnt += 1
                    tot += x
            if cnt < 2:
                continue
            m = tot / cnt
            sxx = 0.0
            sxg = 0.0
            for r in rows:
                x = X[r * p + f]
                if not isnan(x):
                    dx = x - m
                    sxx += dx * dx
                    sxg += dx * (g[r] - gbar)
            s_f = math.sqrt(sxx / cnt)
            if s_f > 1e-12:
                score[f] = abs((sxg / cnt) / (s_f * s_g))
    sel = heap_select(list(candidates), k, lambda a, b: score[a] > score[b])
    sel.sort()
    return sel


# --------------------------------------------------------------------------
# Threshold refinement

def refine_threshold(z, g, h, lam, G, H, zmin, zmax, z_missing, B):
    """(found, threshold, gain); threshold and gain None when not written."""
    n = len(z)
    if n == 0 or zmax - zmin < 1e-12:
        return False, None, None
    width = (zmax - zmin) / B
    hg = [0.0] * B
    hh = [0.0] * B
    Gm = 0.0
    Hm = 0.0
    for k in range(n):
        zk = z[k]
        if z_missing and isnan(zk):
            Gm += g[k]
            Hm += h[k]
            continue
        b = trunc_i32((zk - zmin) / width)
        if b >= B:
            b = B - 1
        if b < 0:
            b = 0
        hg[b] += g[k]
        hh[b] += h[k]
    parent = c_div(G * G, H + lam)
    if B <= 1:
        return False, 0.0, 0.0
    best = 0.0
    best_t = 0.0
    found = False
    GL = 0.0
    HL = 0.0
    for i in range(B - 1):
        GL += hg[i]
        HL += hh[i]
        t = float(i + 1) * width + zmin
        cands = ((Gm + GL, Hm + HL), (GL, HL)) if z_missing else ((GL, HL),)
        for gl, hl in cands:
            if hl > 1e-12 and H - hl > 1e-12:
                gr = G - gl
                gain = gl * gl / (hl + lam) + gr * gr / (H - hl + lam) - parent
                if gain > best:
                    best = gain
                    best_t = t
                    found = True
    return found, best_t, best


# --------------------------------------------------------------------------
# Pairwise split search

class Split:
    __slots__ = ("gain", "kind", "feature", "feature2", "threshold", "weight", "weight2",
                 "bias", "nan_right")

    def __init__(self):
        self.gain = 0.0
        self.kind = 0
        self.feature = -1
        self.feature2 = -1
        self.threshold = 0.0
        self.weight = 0.0
        self.weight2 = 0.0
        self.bias = 0.0
        self.nan_right = 0


def eval_2d(features, cols, has_missing, gs, hs, G, H, params, hist_bins):
    """Best pair split of a node; features ascending, cols[i] the node values
    of features[i]."""
    lam = params.reg_lambda
    mono = params.monotone
    o = len(features)
    n = len(gs)
    if params.fast_dir == 2:
        pairs = [(0, j) for j in range(1, o)]
    else:
        pairs = [(a, b) for a in range(o) for b in range(a + 1, o)]
    # The negated sums (Tg, ngx, T0, T1, T2) are accumulated by subtracting
    # each term from 0.0: an exact zero total then comes out +0.0.
    Sh = 0.0
    Tg = 0.0
    for k in range(n):
        Sh += hs[k]
    for k in range(n):
        Tg -= gs[k]
    stats = [None] * o
    for i in range(o):
        if has_missing[features[i]]:
            continue
        x = cols[i]
        shx = 0.0
        shxx = 0.0
        ngx = 0.0
        xmin = INF
        xmax = -INF
        for k in range(n):
            xk = x[k]
            shx += hs[k] * xk
            shxx += hs[k] * xk * xk
            ngx -= gs[k] * xk
            if xk < xmin:
                xmin = xk
            if xk > xmax:
                xmax = xk
        stats[i] = (shx, shxx, ngx, xmin, xmax)
    best = Split()
    NB = 4 * hist_bins
    for a, b in pairs:
        f1 = features[a]
        f2 = features[b]
        x1 = cols[a]
        x2 = cols[b]
        exact = has_missing[f1] or has_missing[f2]
        if exact:
            S0, T0, S1, S2, S11, S22, S12, T1, T2 = masked_moments(x1, x2, gs, hs)
        else:
            S1, S11, T1 = stats[a][0], stats[a][1], stats[a][2]
            S2, S22, T2 = stats[b][0], stats[b][1], stats[b][2]
            S12 = 0.0
            for k in range(n):
                S12 += hs[k] * x1[k] * x2[k]
            S0 = Sh
            T0 = Tg
        if S0 < 1e-12:
            continue
        C11 = S11 - S1 * S1 / S0 + lam
        C22 = S22 - S2 * S2 / S0 + lam
        C12 = S12 - S1 * S2 / S0
        det = C11 * C22 - C12 * C12
        if abs(det) < 1e-12:
            continue
        R1 = T1 - S1 * T0 / S0
        R2 = T2 - S2 * T0 / S0
        u = (C22 * R1 - C12 * R2) / det
        t = (C11 * R2 - C12 * R1) / det
        ln = c_sqrt(u * u + t * t)
        if ln < 1e-12:
            continue
        u = u / ln
        t = t / ln
        if mono:
            m1 = mono[f1]
            m2 = mono[f2]
            if m1 != 0 and m2 != 0 and abs(u) > 1e-12 and abs(t) > 1e-12:
                s1 = m1 if u > 0 else -m1
                s2 = m2 if t > 0 else -m2
                if s1 != s2:
                    continue
        if exact:
            proj = [0.0] * n
            zmin = INF
            zmax = -INF
            for k in range(n):
                v1 = x1[k]
                v2 = x2[k]
                if isnan(v1) or isnan(v2):
                    proj[k] = NAN
                    continue
                z = v1 * u + v2 * t
                proj[k] = z
                if z < zmin:
                    zmin = z
                if z > zmax:
                    zmax = z
            found, thr, gain = refine_threshold(proj, gs, hs, lam, G, H, zmin, zmax, True,
                                                hist_bins)
            if not found:
                continue
        else:
            sa = stats[a]
            sb = stats[b]
            zlo = (sa[3] if u >= 0 else sa[4]) * u + (sb[3] if t >= 0 else sb[4]) * t
            zhi = (sa[4] if u >= 0 else sa[3]) * u + (sb[4] if t >= 0 else sb[3]) * t
            rng_ = zhi - zlo
            if rng_ < 1e-12:
                continue
            width = rng_ / NB
            scale = NB / rng_
            hg = [0.0] * NB
            hh = [0.0] * NB
            for k in range(n):
                bi = trunc_i32(((x2[k] * t + x1[k] * u) - zlo) * scale)
                if bi >= NB:
                    bi = NB - 1
                if bi < 0:
                    bi = 0
                hg[bi] += gs[k]
                hh[bi] += hs[k]
            parent = c_div(G * G, H + lam)
            gain = 0.0
            thr = None
            GL = 0.0
            HL = 0.0
            for i in range(NB - 1):
                GL += hg[i]
                HL += hh[i]
                if HL > 1e-12 and H - HL > 1e-12:
                    gr = G - GL
                    gn = GL * GL / (lam + HL) + gr * gr / (H - HL + lam) - parent
                    if gn > gain:
                        gain = gn
                        thr = float(i + 1) * width + zlo
            if thr is None:
                continue
        if gain > best.gain:
            best.gain = gain
            best.kind = 2
            best.feature = f1
            best.feature2 = f2
            best.threshold = 0.0
            best.weight = u
            best.weight2 = t
            best.bias = -thr
            best.nan_right = 1
    return best


# --------------------------------------------------------------------------
# Histogram tree builder

def _class_values(g, h, rows, K, lam):
    out = []
    for j in range(K):
        sg = 0.0
        sh = 0.0
        for r in rows:
            sg += g[r * K + j]
            sh += h[r * K + j]
        out.append(c_div(-sg, sh + lam))
    return out


def build(nodes, X, p, bins, g, h, rows, depth, params, rng, imp, lo, hi, n_classes,
          hist_bins):
    """One node and its subtree; returns the node's index.  imp = (gain,
    coef, pair) importance lists."""
    lam = params.reg_lambda
    multi = params.objective == 2
    K = n_classes
    n = len(rows)
    G = 0.0
    H = 0.0
    if not multi:
        for r in rows:
            G += g[r]
        for r in rows:
            H += h[r]
    idx = len(nodes)
    node = Node()
    nodes.append(node)
    stop = depth >= params.max_depth or n < params.min_samples
    if not multi:
        node.value = clamp_value(c_div(-G, H + lam), lo, hi)
        if stop:
            return idx
    else:
        node.value = 0.0
        if stop:
            node.leaf_values = _class_values(g, h, rows, K, lam)
            return idx
    if multi:
        T = [0.0] * K
        for r in rows:
            for j in range(K):
                T[j] += g[r * K + j]
        jmax = 0
        jmin = 0
        for j in range(1, K):
            if T[j] > T[jmax]:
                jmax = j
            if T[j] < T[jmin]:
                jmin = j
        gs = []
        hs = []
        for r in rows:
            gk = g[r * K + jmax] - g[r * K + jmin]
            hk = h[r * K + jmax] + h[r * K + jmin]
            gs.append(gk)
            hs.append(hk)
            G += gk
            H += hk
        grad_for_screen = {r: gs[k] for k, r in enumerate(rows)}
    else:
        gs = [g[r] for r in rows]
        hs = [h[r] for r in rows]
        grad_for_screen = g

    cands = get_feature_candidates(p, params.colsample, rng)
    feats = screen(X, p, rows, grad_for_screen, params.n_screen, cands)
    cols = [[X[r * p + f] for r in rows] for f in feats]

    res = eval_2d(feats, cols, bins.has_missing, gs, hs, G, H, params, hist_bins)
    if not (res.gain > 1e-6 and res.kind != 0):
        parent = c_div(G * G, H + lam)
        best_gain = 0.0
        best_f = -1
        best_thr = 0.0
        for f in feats:
            bv = bins.bin_values[f]
            B = len(bv)
            if B <= 1:
                continue
            bg = [0.0] * B
            bh = [0.0] * B
            for k, r in enumerate(rows):
                b = bins.bin_codes[r * p + f]
                bg[b] += gs[k]
                bh[b] += hs[k]
            occ = [b for b in range(B) if bh[b] > 0]
            if len(occ) < 2:
                continue
            GL = 0.0
            HL = 0.0
            for q in range(len(occ) - 1):
                b = occ[q]
                GL += bg[b]
                HL += bh[b]
                if HL > 1e-12 and H - HL > 1e-12:
                    gr = G - GL
                    gain = GL * GL / (HL + lam) + gr * gr / (H - HL + lam) - parent
                    if gain > best_gain:
                        best_gain = gain
                        best_f = f
                        best_thr = (bv[b] + bv[occ[q + 1]]) * 0.5
        if not best_gain > 1e-6:
            if multi:
                node.leaf_values = _class_values(g, h, rows, K, lam)
            return idx
        res = Split()
        res.gain = best_gain
        res.kind = 1
        res.feature = best_f
        res.threshold = best_thr
        res.nan_right = 1

    left = []
    right = []
    if res.kind == 1:
        f = res.feature
        for r in rows:
            x = X[r * p + f]
            if isnan(x):
                right.append(r)
            elif x < res.threshold:
                left.append(r)
            else:
                right.append(r)
    else:
        for r in rows:
            x1 = X[r * p + res.feature]
            x2 = X[r * p + res.feature2]
            if isnan(x1) or isnan(x2):
                right.append(r)
            elif (x1 * res.weight + x2 * res.weight2) + res.bias < 0:
                left.append(r)
            else:
                right.append(r)
    if not left or not right:
        if multi:
            node.leaf_values = _class_values(g, h, rows, K, lam)
        return idx

    gain_imp, coef_imp, pair_imp = imp
    gain = res.gain
    f1 = res.feature
    f2 = res.feature2
    gain_imp[f1] += gain
    if res.kind == 1:
        coef_imp[f1] += gain
    else:
        gain_imp[f2] += gain
        coef_imp[f1] += gain * abs(res.weight)
        coef_imp[f2] += gain * abs(res.weight2)
        pair_imp[f1 * p + f2] += gain * abs(res.weight) * abs(res.weight2)

    node.is_leaf = 0
    node.kind = res.kind
    node.feature = res.feature
    node.feature2 = res.feature2
    node.threshold = res.threshold
    node.weight = res.weight
    node.weight2 = res.weight2
    node.bias = res.bias
    node.nan_right = 1
    node.gain = gain

    llo, lhi, rlo, rhi = lo, hi, lo, hi
    mono = params.monotone
    constrained = False
    increasing = False
    if mono:
        if res.kind == 1:
            if mono[f1] != 0:
                constrained = True
                increasing = mono[f1] > 0
        else:
            w1, w2 = res.weight, res.weight2
            if mono[f1] != 0 and abs(w1) > 1e-12:
                constrained = True
                increasing = (w1 > 0) == (mono[f1] > 0)
            elif mono[f2] != 0 and abs(w2) > 1e-12:
                constrained = True
                increasing = (w2 > 0) == (mono[f2] > 0)
    if constrained and not multi:
        GL = 0.0
        HL = 0.0
        for r in left:
            GL += g[r]
        for r in left:
            HL += h[r]
        mid = (c_div(-(G - GL), H - HL + lam) + c_div(-GL, lam + HL)) * 0.5
        mid = clamp_value(mid, lo, hi)
        if increasing:
            llo, lhi, rlo, rhi = lo, mid, mid, hi
        else:
            llo, lhi, rlo, rhi = mid, hi, lo, mid

    li = build(nodes, X, p, bins, g, h, left, depth + 1, params, rng, imp, llo, lhi,
               n_classes, hist_bins)
    ri = build(nodes, X, p, bins, g, h, right, depth + 1, params, rng, imp, rlo, rhi,
               n_classes, hist_bins)
    nodes[idx].left = li
    nodes[idx].right = ri
    return idx


# --------------------------------------------------------------------------
# The booster

class RefBooster:
    def __init__(self, **kw):
        self.params = Params(**kw)
        self.trees = []
        self.base_score = 0.0
        self.y_min = 0.0
        self.y_max = 0.0
        self.n_features = 0
        self.n_classes = 1
        self.class_init = []
        self.gain_importance = []
        self.coef_importance = []
        self.pair_importance = []
        self.directions = []
        self.sample_weight = []
        self.X_val = []
        self.y_val = []
        self.n_val = 0
        self.es_patience = 0
        self.es_tol = 0.0001
        self.best_iteration = -1
        self.rng = MT19937(5489)
        self.hist_bins = 64

    # ---- entry points

    @staticmethod
    def _matrix(X):
        A = np.ascontiguousarray(X, dtype=np.float64)
        return A.shape[0], A.shape[1], A.ravel().tolist()

    @staticmethod
    def _vector(v):
        if v is None:
            return []
        return np.ascontiguousarray(v, dtype=np.float64).ravel().tolist()

    def fit(self, X, y, sample_weight=None, X_val=None, y_val=None, es_patience=0,
            es_tol=0.0001):
        prm = self.params
        n, p, Xf = self._matrix(X)
        y = self._vector(y)
        w = self._vector(sample_weight)
        self.sample_weight = w if len(w) == n else []
        yv = self._vector(y_val)
        self.n_val = len(yv)
        if self.n_val >= 1:
            self.X_val = self._vector(X_val)
            self.y_val = yv
            self.es_patience = es_patience
            self.es_tol = float(es_tol)
        else:
            self.X_val = []
            self.y_val = []
            self.es_patience = 0
        self.best_iteration = -1
        self.hist_bins = max(2, prm.max_bins)
        bins = precompute_bins(Xf, n, p, prm.max_bins, prm.categorical)

        ys = y[:n]
        self.y_min = min(ys) if n else 0.0
        self.y_max = max(ys) if n else 0.0
        sw = self.sample_weight
        if sw:
            swy = 0.0
            sww = 0.0
            for i in range(n):
                swy += sw[i] * y[i]
            for i in range(n):
                sww += sw[i]
            m = swy / sww if sww > 0 else swy
        else:
            tot = 0.0
            for i in range(n):
                tot += y[i]
            m = tot / n if n else 0.0

        if prm.objective == 0:
            self.n_classes = 1
            if m < 1e-6:
                odds = 1.000001000001e-06
            elif m > 0.999999:
                odds = 999998.9999712444
            else:
                odds = m / (1 - m)
            self.base_score = c_log(odds)
        elif prm.objective == 2:
            self.base_score = 0.0
            K = trunc_i32(self.y_max) + 1
            self.n_classes = K
            counts = [0.0] * K
            for i in range(n):
                lab = trunc_i32(y[i])
                if 0 <= lab < K:
                    counts[lab] += sw[i] if sw else 1.0
            total = 0.0
            for c in range(K):
                total += counts[c]
            self.class_init = [c_log((counts[c] + 0.001) / (K * 0.001 + total))
                               for c in range(K)]
        else:
            self.n_classes = 1
            if prm.loss == 0:
                self.base_score = m
            else:
                self.base_score = sorted(ys)[n // 2]

        if prm.objective == 2:
            K = self.n_classes
            raw = [self.class_init[c] for _ in range(n) for c in range(K)]
        else:
            raw = [self.base_score] * n

        self.trees = []
        self.n_features = p
        self.gain_importance = [0.0] * p
        self.coef_importance = [0.0] * p
        self.pair_importance = [0.0] * (p * p)
        self.directions = []
        self.rng.seed(prm.seed)
        self.boost_rounds(Xf, y, n, p, bins, raw, prm.n_estimators)
        return self

    def fit_more(self, X, y, extra, sample_weight=None):
        prm = self.params
        n, p, Xf = self._matrix(X)
        y = self._vector(y)
        if extra < 1 or not self.trees:
            return self
        w = self._vector(sample_weight)
        self.sample_weight = w if len(w) == n else []
        self.n_val = 0
        self.es_patience = 0
        self.hist_bins = max(2, prm.max_bins)
        bins = precompute_bins(Xf, n, p, prm.max_bins, prm.categorical)
        raw = self.accumulate_raw(Xf, n, p)
        if len(self.gain_importance) != p:
            self.gain_importance = [0.0] * p
        self.boost_rounds(Xf, y, n, p, bins, raw, extra)
        return self

    def accumulate_raw(self, Xf, n, p):
        prm = self.params
        lr = prm.learning_rate
        if prm.objective == 2:
            K = self.n_classes
            init = self.class_init if len(self.class_init) == K else [0.0] * K
            out = [init[c] for _ in range(n) for c in range(K)]
            for tree in self.trees:
                for i in range(n):
                    lv = tree[leaf_index(tree, Xf, i * p, self.directions)].leaf_values
                    if K > 0 and len(lv) == K:
                        for c in range(K):
                            out[i * K + c] = lv[c] * lr + out[i * K + c]
            return out
        out = [self.base_score] * n
        for tree in self.trees:
            for i in range(n):
                out[i] = lr * tree[leaf_index(tree, Xf, i * p, self.directions)].value + out[i]
        return out

    # ---- objectives

    def _gradients(self, y, raw, n, grad, hess, abs_res):
        prm = self.params
        obj = prm.objective
        if obj == 0:
            for i in range(n):
                q = 1.0 / (1.0 + c_exp(-raw[i]))
                grad[i] = q - y[i]
                hess[i] = (1.0 - q) * q
        elif obj == 2:
            K = self.n_classes
            for i in range(n):
                base = i * K
                m = raw[base]
                for c in range(1, K):
                    if raw[base + c] > m:
                        m = raw[base + c]
                e = [c_exp(raw[base + c] - m) for c in range(K)]
                Z = 0.0
                for c in range(K):
                    Z += e[c]
                lab = trunc_i32(y[i])
                for c in range(K):
                    q = e[c] / Z
                    grad[base + c] = q - 1.0 if c == lab else q
                    hess[base + c] = (1.0 - q) * q
        elif prm.loss == 0:
            for i in range(n):
                grad[i] = raw[i] - y[i]
                hess[i] = 1.0
        elif prm.loss == 1:
            for i in range(n):
                abs_res[i] = abs(raw[i] - y[i])
            k = trunc_i32((n - 1) * prm.alpha)
            delta = sorted(abs_res)[k]
            if not delta > 0:
                delta = 1e-12
            for i in range(n):
                d = raw[i] - y[i]
                grad[i] = delta if d > delta else (d if -delta < d else -delta)
                hess[i] = 1.0
        else:
            a = prm.alpha
            for i in range(n):
                d = y[i] - raw[i]
                grad[i] = -a if d > 0 else 1.0 - a
                hess[i] = 1.0

    def _quantile_refit(self, tree, Xf, p, y, raw, rows):
        alpha = self.params.alpha
        lists = [[] for _ in tree]
        for r in rows:
            lists[leaf_index(tree, Xf, r * p, self.directions)].append(y[r] - raw[r])
        for j, nd in enumerate(tree):
            if nd.is_leaf and lists[j]:
                m = len(lists[j])
                pos = int((m - 1) * alpha + 0.5)
                pos = min(pos, m - 1)
                nd.value = sorted(lists[j])[pos]

    def _val_loss(self, val_raw):
        prm = self.params
        nv = self.n_val
        S = 0.0
        if prm.objective == 0:
            for i in range(nv):
                t = self.y_val[i]
                q = 1.0 / (1.0 + c_exp(-val_raw[i]))
                if q < 1e-12:
                    q = 1e-12
                else:
                    q = min(q, 0.999999999999)
                S += -(t * c_log(q) + (1.0 - t) * c_log(1.0 - q))
        elif prm.objective == 2:
            K = self.n_classes
            for i in range(nv):
                v = val_raw[i * K:(i + 1) * K]
                m = v[0]
                for c in range(1, K):
                    if v[c] > m:
                        m = v[c]
                Z = 0.0
                for c in range(K):
                    Z += c_exp(v[c] - m)
                lab = trunc_i32(self.y_val[i])
                q = c_exp(v[lab] - m) / Z
                if q < 1e-12:
                    q = 1e-12
                else:
                    q = min(q, 0.999999999999)
                S += -c_log(q)
        else:
            for i in range(nv):
                d = val_raw[i] - self.y_val[i]
                S += d * d
        return S / max(1, nv)

    def _add_tree(self, tree, Xf, n, p, raw):
        lr = self.params.learning_rate
        if self.params.objective == 2:
            K = self.n_classes
            for i in range(n):
                lv = tree[leaf_index(tree, Xf, i * p, self.directions)].leaf_values
                if K > 0 and len(lv) == K:
                    for c in range(K):
                        raw[i * K + c] += lr * lv[c]
        else:
            for i in range(n):
                raw[i] += lr * tree[leaf_index(tree, Xf, i * p, self.directions)].value

    # ---- boosting

    def boost_rounds(self, Xf, y, n, p, bins, raw, n_rounds):
        prm = self.params
        multi = prm.objective == 2
        K = self.n_classes if multi else 1
        active = self.es_patience >= 1 and self.n_val >= 1
        if active:
            if multi:
                val_raw = [self.class_init[c] for _ in range(self.n_val) for c in range(K)]
            else:
                val_raw = [self.base_score] * self.n_val
        grad = [0.0] * (n * K)
        hess = [0.0] * (n * K)
        abs_res = [0.0] * n
        row_order = list(range(n))
        best_score = INF
        best_round = -1
        stall = 0
        imp = (self.gain_importance, self.coef_importance, self.pair_importance)
        for _ in range(n_rounds):
            self._gradients(y, raw, n, grad, hess, abs_res)
            sw = self.sample_weight
            if sw:
                for i in range(n):
                    for c in range(K):
                        grad[i * K + c] = grad[i * K + c] * sw[i]
                        hess[i * K + c] = hess[i * K + c] * sw[i]
            if prm.subsample < 1.0:
                std_shuffle(row_order, self.rng)
                s = max(1, trunc_i32(n * prm.subsample))
                rows = row_order[:s]
            else:
                rows = list(row_order)
            tree = []
            if prm.max_lineage < 1:
                build(tree, Xf, p, bins, grad, hess, rows, 0, prm, self.rng, imp, -INF, INF,
                      self.n_classes, self.hist_bins)
            else:
                self.build_lob(tree, Xf, p, grad, hess, rows, [], 0, -INF, INF)
            if prm.objective not in (0, 2) and prm.loss == 2:
                self._quantile_refit(tree, Xf, p, y, raw, rows)
            self._add_tree(tree, Xf, n, p, raw)
            self.trees.append(tree)
            if active:
                self._add_tree(tree, self.X_val, self.n_val, p, val_raw)
                S = self._val_loss(val_raw)
                if best_score - self.es_tol > S:
                    best_score = S
                    best_round = len(self.trees) - 1
                    stall = 0
                else:
                    stall += 1
                    if stall >= self.es_patience:
                        break
        if active:
            if best_round >= 0 and best_round + 1 < len(self.trees):
                del self.trees[best_round + 1:]
            self.best_iteration = len(self.trees) - 1

    # ---- lineage builder

    def build_lob(self, nodes, X, p, g, h, rows, lineage, depth, lo, hi):
        prm = self.params
        lam = prm.reg_lambda
        G = 0.0
        H = 0.0
        for r in rows:
            G += g[r]
        for r in rows:
            H += h[r]
        idx = len(nodes)
        node = Node()
        nodes.append(node)
        node.value = clamp_value(c_div(-G, H + lam), lo, hi)
        n = len(rows)
        if depth >= prm.max_depth or n < prm.min_samples:
            return idx
        gs = [g[r] for r in rows]
        hs = [h[r] for r in rows]
        if depth == 0:
            feats = list(range(p))
        else:
            cands = get_feature_candidates(p, prm.colsample, self.rng)
            feats = screen(X, p, rows, g, prm.n_screen, cands)
        values = []
        units = []
        for f in feats:
            values.append([X[r * p + f] for r in rows])
            e = [0.0] * p
            e[f] = 1.0
            units.append(e)
        for d in lineage:
            proj = []
            for r in rows:
                s = 0.0
                off = r * p
                for m in range(p):
                    if d[m] != 0.0:
                        s += d[m] * X[off + m]
                proj.append(s)
            values.append(proj)
            units.append(d)
        I = len(values)
        best_gain = 0.0
        best_dir = None
        best_thr = 0.0
        for a in range(I):
            for b in range(a + 1, I):
                x = values[a]
                yv = values[b]
                Sh, T, Sx, Sy, Sxx, Syy, Sxy, Tx, Ty = masked_moments(x, yv, gs, hs)
                if Sh < 1e-12:
                    continue
                Cxx = Sxx - Sx * Sx / Sh + lam
                Cxy = Sxy - Sx * Sy / Sh
                Cyy = Syy - Sy * Sy / Sh + lam
                det = Cxx * Cyy - Cxy * Cxy
                if abs(det) < 1e-12:
                    continue
                Rx = Tx - Sx * T / Sh
                Ry = Ty - Sy * T / Sh
                wx = (Cyy * Rx - Cxy * Ry) / det
                wy = (Cxx * Ry - Cxy * Rx) / det
                ua = units[a]
                ub = units[b]
                w = [wy * ub[m] + wx * ua[m] for m in range(p)]
                ss = 0.0
                for m in range(p):
                    ss += w[m] * w[m]
                norm = c_sqrt(ss)
                if norm < 1e-12:
                    continue
                z = []
                zmin = INF
                zmax = -INF
                zmiss = False
                for k in range(n):
                    xk = x[k]
                    yk = yv[k]
                    if isnan(xk) or isnan(yk):
                        z.append(NAN)
                        zmiss = True
                        continue
                    zk = (xk * wx + yk * wy) / norm
                    z.append(zk)
                    if zk < zmin:
                        zmin = zk
                    if zk > zmax:
                        zmax = zk
                found, thr, gain = refine_threshold(z, gs, hs, lam, G, H, zmin, zmax, zmiss,
                                                    self.hist_bins)
                if found and gain > best_gain:
                    best_gain = gain
                    best_dir = [wm / norm for wm in w]
                    best_thr = thr
        if not best_gain > 1e-6:
            return idx
        # The rows are divided by the routing rule prediction applies.
        node.dir_index = 0
        node.nan_right = 1
        node.bias = -best_thr
        left = []
        right = []
        for r in rows:
            (right if goes_right(node, X, r * p, [best_dir]) else left).append(r)
        node.dir_index = -1
        node.nan_right = 0
        node.bias = 0.0
        if not left or not right:
            return idx
        for m in range(p):
            d = best_dir[m]
            if d != 0.0:
                amt = abs(d) * best_gain
                self.gain_importance[m] += amt
                self.coef_importance[m] += amt
        self.directions.append(best_dir)
        node.is_leaf = 0
        node.dir_index = len(self.directions) - 1
        node.nan_right = 1
        node.gain = best_gain
        node.bias = -best_thr
        child = lineage + [best_dir]
        if len(child) > prm.max_lineage:
            child = child[len(child) - prm.max_lineage:]
        li = self.build_lob(nodes, X, p, g, h, left, list(child), depth + 1, lo, hi)
        ri = self.build_lob(nodes, X, p, g, h, right, list(child), depth + 1, lo, hi)
        nodes[idx].left = li
        nodes[idx].right = ri
        return idx

    # ---- model bytes

    def deserialize(self, data):
        """Replace the model part (persisted members) from model bytes."""
        m = read_model(data)
        prm = self.params
        prm.learning_rate, prm.objective, prm.clip = m.learning_rate, m.objective, m.clip
        self.base_score, self.y_min, self.y_max = m.base_score, m.y_min, m.y_max
        self.n_classes, self.n_features = m.n_classes, m.n_features
        self.gain_importance, self.coef_importance = m.gain_importance, m.coef_importance
        self.pair_importance, self.trees, self.directions = m.pair_importance, m.trees, m.directions
        self.class_init = [0.0] * self.n_classes if m.class_init is None else m.class_init

    def serialize(self):
        prm = self.params
        out = [struct.pack("<ddiiddi", self.base_score, prm.learning_rate, prm.objective,
                           prm.clip, self.y_min, self.y_max, self.n_classes)]
        P = len(self.gain_importance)
        out.append(struct.pack("<i", P))
        out.append(struct.pack(f"<{P}d", *self.gain_importance))
        out.append(struct.pack("<i", self.n_features))
        out.append(struct.pack(f"<{P}d", *self.coef_importance[:P]))
        Q = len(self.pair_importance)
        out.append(struct.pack("<i", Q))
        out.append(struct.pack(f"<{Q}d", *self.pair_importance))
        out.append(struct.pack("<i", len(self.trees)))
        for tree in self.trees:
            out.append(struct.pack("<i", len(tree)))
            for nd in tree:
                L = len(nd.leaf_values)
                out.append(struct.pack("<Bdiiiddddiiidii", nd.is_leaf, nd.value, nd.kind,
                                       nd.feature, nd.feature2, nd.threshold, nd.weight,
                                       nd.weight2, nd.bias, nd.left, nd.right, nd.nan_right,
                                       nd.gain, nd.dir_index, L))
                out.append(struct.pack(f"<{L}d", *nd.leaf_values))
        out.append(struct.pack("<i", len(self.directions)))
        for d in self.directions:
            out.append(struct.pack("<i", len(d)))
            out.append(struct.pack(f"<{len(d)}d", *d))
        C = len(self.class_init)
        out.append(struct.pack("<i", C))
        out.append(struct.pack(f"<{C}d", *self.class_init))
        return b"".join(out)
