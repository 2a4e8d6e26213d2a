/*
 * Looks for the split of a node on a weighted sum of two features that gains most. eval_2d lists
 * the pairs, sums each feature's moments once and spreads the pairs over threads; eval_pair fits
 * the weights of a pair and finds a threshold on the projection. Pairs of complete columns reuse
 * the shared moments and take a fast histogram, while the others sum their complete rows again and
 * go through refine_threshold. Each thread keeps its own buffers and best split, merged at the
 * end. A result that is still a leaf with zero gain means no split was found.
 */
#include "trees/pair_search.h"

#include <omp.h>

#include <cmath>
#include <limits>
#include <utility>

#include "model/numeric.h"
#include "trees/refine_threshold.h"

namespace nimbrel {

namespace {

// Moments of one feature over all node rows, for pairs without missing values.
struct FStats {
    // Sum of h * x; shxx is the sum of h * x * x and ngx minus the sum of g * x.
    double shx = 0.0;
    double shxx = 0.0;
    double ngx = 0.0;
    double xmin = 0.0;
    double xmax = 0.0;
};

// Read-only view of eval_2d's data, shared by the threads and valid only during that call. fcache
// and stats are indexed by position in the cache, has_missing and monotone by feature number.
struct PairContext {
    const std::vector<FCache>& fcache;
    const std::vector<bool>& has_missing;
    const double* gs;
    const double* hs;
    size_t n;
    double G, H, lambda;
    double Sh, Tg;
    const std::vector<FStats>& stats;
    const std::vector<int32_t>& monotone;
};

// Fine fixed histogram over the bounding range of the projection.
bool fast_threshold(const PairContext& c, const FStats& sa, const FStats& sb, const double* x1, const double* x2,
                    double u, double t, Workspace& ws, double& thr, double& gain) {
    // Each end takes the column extreme that the weight's sign calls for, which saves a pass over
    // the rows. With u = 0.6, t = -0.8, x1 from 0 to 10 and x2 from 0 to 5, the range runs from 0
    // - 4 = -4 to 6 - 0 = 6.
    const double zlo = (u >= 0 ? sa.xmin : sa.xmax) * u + (t >= 0 ? sb.xmin : sb.xmax) * t;
    const double zhi = (u >= 0 ? sa.xmax : sa.xmin) * u + (t >= 0 ? sb.xmax : sb.xmin) * t;
    const double range = zhi - zlo;
    if (range < 1e-12) return false;
    const int32_t NB = 4 * g_hist_bins;
    const double width = range / NB;
    const double scale = NB / range;
    if (ws.hist_g.size() < static_cast<size_t>(NB)) {
        ws.hist_g.assign(static_cast<size_t>(NB), 0.0);
        ws.hist_h.assign(static_cast<size_t>(NB), 0.0);
    }
    std::fill(ws.hist_g.begin(), ws.hist_g.begin() + NB, 0.0);
    std::fill(ws.hist_h.begin(), ws.hist_h.begin() + NB, 0.0);
    double* hg = ws.hist_g.data();
    double* hh = ws.hist_h.data();
    for (size_t k = 0; k < c.n; ++k) {
        // A row at zhi computes to NB, one past the last bin, so the index has to be clamped.
        const int32_t b = clamp_bin(((x2[k] * t + x1[k] * u) - zlo) * scale, NB);
        hg[b] += c.gs[k];
        hh[b] += c.hs[k];
    }
    const double G = c.G, H = c.H, lambda = c.lambda;
    const double parent = G * G / (H + lambda);
    double best = 0.0, GL = 0.0, HL = 0.0;
    bool found = false;
    // Stops one short of the last bin, since adding that to the left would leave the right side
    // empty. With zlo = -4, width = 0.25 and i = 19, the threshold is 20 * 0.25 - 4 = 1.
    for (int32_t i = 0; i <= NB - 2; ++i) {
        GL += hg[i];
        HL += hh[i];
        if (HL > 1e-12 && H - HL > 1e-12) {
            const double g = GL * GL / (lambda + HL) + (G - GL) * (G - GL) / (H - HL + lambda) - parent;
            if (g > best) {
                best = g;
                thr = static_cast<double>(i + 1) * width + zlo;
                found = true;
            }
        }
    }
    gain = best;
    return found;
}

// Evaluates one pair; writes the candidate split and returns true when the
// pair yields one.
bool eval_pair(const PairContext& c, int32_t a, int32_t b, Workspace& ws, Node& cand) {
    const int32_t f1 = c.fcache[a].feature, f2 = c.fcache[b].feature;
    const double* x1 = c.fcache[a].x;
    const double* x2 = c.fcache[b].x;
    const double* gs = c.gs;
    const double* hs = c.hs;
    const bool exact = c.has_missing[f1] || c.has_missing[f2];

    double S0, T0, S1, S2, S11, S22, S12, T1, T2;
    if (exact) {
        S0 = T0 = S1 = S2 = S11 = S22 = S12 = T1 = T2 = 0.0;
        for (size_t k = 0; k < c.n; ++k) {
            const double v1 = x1[k], v2 = x2[k];
            if (std::isnan(v1) || std::isnan(v2)) continue;
            const double h = hs[k], g = gs[k];
            S0 += h;
            T0 -= g;
            S1 += h * v1;
            S2 += h * v2;
            S11 += h * v1 * v1;
            S22 += h * v2 * v2;
            S12 += h * v1 * v2;
            T1 -= g * v1;
            T2 -= g * v2;
        }
    } else {
        const FStats& sa = c.stats[a];
        const FStats& sb = c.stats[b];
        S1 = sa.shx;
        S11 = sa.shxx;
        T1 = sa.ngx;
        S2 = sb.shx;
        S22 = sb.shxx;
        T2 = sb.ngx;
        S12 = 0.0;
        // Only the cross term depends on the pair, so this branch keeps one running sum instead of
        // nine.
        for (size_t k = 0; k < c.n; ++k) S12 += hs[k] * x1[k] * x2[k];
        S0 = c.Sh;
        T0 = c.Tg;
    }
    if (S0 < 1e-12) return false;
    const double lambda = c.lambda;
    const double C11 = S11 - S1 * S1 / S0 + lambda;
    const double C22 = S22 - S2 * S2 / S0 + lambda;
    const double C12 = S12 - S1 * S2 / S0;
    const double det = C11 * C22 - C12 * C12;
    if (std::fabs(det) < 1e-12) return false;
    const double R1 = T1 - S1 * T0 / S0;
    const double R2 = T2 - S2 * T0 / S0;
    // For two rows with h = 1, x1 = 0 and 2, x2 = 0, g = 1 and -1, and lambda = 1, C11 = 3, C22 =
    // 1, C12 = 0 and R1 = 2. That gives u = 2 / 3 and t = 0, which scales to the direction (1, 0).
    double u = (C22 * R1 - C12 * R2) / det;
    double t = (C11 * R2 - C12 * R1) / det;
    const double len = std::sqrt(u * u + t * t);
    if (len < 1e-12) return false;
    u = u / len;
    t = t / len;

    if (!c.monotone.empty()) {
        // When both features are constrained, they must agree on the projection's sign. With m1 =
        // 1, m2 = -1 and u = 0.6, t = -0.8 gives signs 1 and 1 and passes, while t = 0.8 gives 1
        // and -1 and the pair is dropped.
        const int64_t m1 = c.monotone[f1], m2 = c.monotone[f2];
        if (m1 != 0 && m2 != 0 && std::fabs(u) > 1e-12 && std::fabs(t) > 1e-12) {
            const int64_t s1 = u > 0 ? m1 : -m1;
            const int64_t s2 = t > 0 ? m2 : -m2;
            if (s1 != s2) return false;
        }
    }

    double thr = 0.0, gain = 0.0;
    if (exact) {
        ws.proj.resize(c.n);
        double* proj = ws.proj.data();
        double zmin = std::numeric_limits<double>::infinity();
        double zmax = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < c.n; ++k) {
            const double v1 = x1[k], v2 = x2[k];
            if (std::isnan(v1) || std::isnan(v2)) {
                proj[k] = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            const double z = v1 * u + v2 * t;
            proj[k] = z;
            if (z < zmin) zmin = z;
            if (z > zmax) zmax = z;
        }
        if (!refine_threshold(ws.proj, gs, hs, lambda, c.G, c.H, zmin, zmax, thr, gain, true, ws)) return false;
    } else if (!fast_threshold(c, c.stats[a], c.stats[b], x1, x2, u, t, ws, thr, gain)) {
        return false;
    }
    cand = Node();
    cand.gain = gain;
    cand.kind = 2;
    cand.feature = f1;
    cand.feature2 = f2;
    cand.threshold = 0.0;
    cand.weight = u;
    cand.weight2 = t;
    cand.bias = -thr;
    cand.nan_right = 1;
    return true;
}

}  // namespace

Node eval_2d(const std::vector<FCache>& fcache, const std::vector<bool>& has_missing, const std::vector<double>& gs,
             const std::vector<double>& hs, double G, double H, const Params& params,
             std::vector<Workspace>& workspaces) {
    Node result;
    result.is_leaf = true;
    result.gain = 0.0;
    result.kind = 0;
    result.nan_right = 0;

    const int32_t o = static_cast<int32_t>(fcache.size());
    std::vector<std::pair<int32_t, int32_t>> pairs;
    // Five features give 4 pairs here, all with the first cache entry, against 10 in the full
    // search.
    if (params.fast_dir == 2) {
        for (int32_t j = 1; j < o; ++j) pairs.emplace_back(0, j);
    } else {
        for (int32_t a = 0; a < o; ++a)
            for (int32_t b = a + 1; b < o; ++b) pairs.emplace_back(a, b);
    }
    const int64_t P = static_cast<int64_t>(pairs.size());
    const size_t n = gs.size();

    double Sh = 0.0, Tg = 0.0;
    for (size_t k = 0; k < n; ++k) {
        Sh += hs[k];
        Tg -= gs[k];
    }

    std::vector<FStats> stats(static_cast<size_t>(o));
    const bool stats_parallel = !(P <= 1 || static_cast<int64_t>(o) * static_cast<int64_t>(n) <= 30000);
#pragma omp parallel for schedule(static) if (stats_parallel)
    for (int32_t e = 0; e < o; ++e) {
        // The entry stays at zero: eval_pair takes the exact path for such a feature and does not
        // read it.
        if (has_missing[fcache[e].feature]) continue;
        const double* x = fcache[e].x;
        FStats s;
        s.xmin = std::numeric_limits<double>::infinity();
        s.xmax = -std::numeric_limits<double>::infinity();
        for (size_t k = 0; k < n; ++k) {
            const double v = x[k];
            s.shx += hs[k] * v;
            s.shxx += hs[k] * v * v;
            s.ngx -= gs[k] * v;
            if (v < s.xmin) s.xmin = v;
            if (v > s.xmax) s.xmax = v;
        }
        stats[e] = s;
    }

    const int m = omp_get_max_threads();
    const bool pair_parallel = !(m <= 1 || P * static_cast<int64_t>(n) <= 30000);
    const size_t need = pair_parallel ? static_cast<size_t>(m) : 1;
    // Grown before the threads start, because a resize inside the region would move workspaces
    // that other threads are using.
    if (workspaces.size() < need) workspaces.resize(need);

    const PairContext ctx{fcache, has_missing, gs.data(), hs.data(), n, G, H, params.reg_lambda, Sh, Tg, stats,
                          params.monotone};
#pragma omp parallel num_threads(pair_parallel ? m : 1)
    {
        Workspace& ws = workspaces[static_cast<size_t>(omp_get_thread_num())];
        Node best;
        best.gain = 0.0;
        Node cand;
#pragma omp for schedule(static)
        for (int64_t q = 0; q < P; ++q) {
            if (eval_pair(ctx, pairs[q].first, pairs[q].second, ws, cand) && cand.gain > best.gain) best = cand;
        }
#pragma omp critical
        {
            if (best.gain > result.gain) result = best;
        }
    }
    return result;
}

}  // namespace nimbrel
