#include "learner/pair_search.h"

#include <cmath>
#include <limits>
#include <utility>

#include "base/numeric.h"
#include "parallel/parallel.h"
#include "learner/pair_moments.h"
#include "learner/refine_threshold.h"
#include "learner/row_kernels.h"

namespace nimbrel {

namespace {

struct PairContext {
    const std::vector<FCache>& fcache;
    const std::vector<uint8_t>& has_missing;
    const double* gs;
    const double* hs;
    size_t n;
    double G, H, lambda;
    double Sh, Tg;
    const std::vector<ColumnMoments>& stats;  // zero for features with missing values
    const std::vector<int32_t>& monotone;
    int32_t hist_bins;                        // bins of the exact path; the fast path uses four times as many
};

// Pairs without missing values are evaluated in groups of up to kGroup
// consecutive pairs of a thread's block: each pass over the rows serves every
// pair of the group, which hides the latency of the per-pair running sums and
// histogram updates. Every pair still sums its own terms in row order, so the
// results are those of evaluating the pairs one by one.
constexpr int kGroup = 4;

// Unit direction of the ridge fit from the pair's moments; false when the
// pair is degenerate.
bool fit_direction(const PairMoments& m, double lambda, double& u, double& t) {
    if (!ridge_weights(m, lambda, u, t)) return false;
    const double len = std::sqrt(u * u + t * t);
    if (len < 1e-12) return false;
    u = u / len;
    t = t / len;
    return true;
}

// Directions whose signs contradict the two features' monotone constraints
// are not allowed.
bool monotone_allows(const std::vector<int32_t>& monotone, int32_t f1, int32_t f2, double u, double t) {
    if (monotone.empty()) return true;
    const int64_t m1 = monotone[f1], m2 = monotone[f2];
    if (m1 == 0 || m2 == 0 || !(std::fabs(u) > 1e-12) || !(std::fabs(t) > 1e-12)) return true;
    const int64_t s1 = u > 0 ? m1 : -m1;
    const int64_t s2 = t > 0 ? m2 : -m2;
    return s1 == s2;
}

void set_candidate(SplitCandidate& cand, double gain, int32_t f1, int32_t f2, double u, double t, double thr) {
    cand.gain = gain;
    cand.kind = 2;
    cand.feature = f1;
    cand.feature2 = f2;
    cand.threshold = 0.0;
    cand.weight = u;
    cand.weight2 = t;
    cand.bias = -thr;
}

// Pair on the exact path, from its moments over the rows where both values
// are present: direction, projection and the threshold from its refinement.
bool eval_exact_pair(const PairContext& c, int32_t a, int32_t b, const PairMoments& m, Workspace& ws,
                     SplitCandidate& cand) {
    const int32_t f1 = c.fcache[a].feature, f2 = c.fcache[b].feature;
    double u, t;
    if (!fit_direction(m, c.lambda, u, t)) return false;
    if (!monotone_allows(c.monotone, f1, f2, u, t)) return false;
    // A NaN in either value makes the projection NaN by itself; the
    // refinement treats every NaN projection as missing, and NaN never
    // moves zmin or zmax.
    ws.proj.resize(c.n);
    double zmin, zmax;
    project_pair(c.fcache[a].x, c.fcache[b].x, u, t, c.n, ws.proj.data(), zmin, zmax);
    double thr = 0.0, gain = 0.0;
    if (!refine_threshold(ws.proj, c.gs, c.hs, c.lambda, c.G, c.H, zmin, zmax, thr, gain, true, c.hist_bins, ws))
        return false;
    set_candidate(cand, gain, f1, f2, u, t, thr);
    return true;
}

// Evaluates `count` (1 or 2) exact-path pairs, their moments in one pass.
void eval_exact_group(const PairContext& c, const std::pair<int32_t, int32_t>* pairs, int count, Workspace& ws,
                      SplitCandidate* cand, bool* ok) {
    PairMoments m[2];
    const FCache* f = c.fcache.data();
    if (count == 2)
        masked_pair_moments_x2(f[pairs[0].first].x, f[pairs[0].second].x, f[pairs[1].first].x,
                               f[pairs[1].second].x, c.gs, c.hs, c.n, m[0], m[1]);
    else
        m[0] = masked_pair_moments(f[pairs[0].first].x, f[pairs[0].second].x, c.gs, c.hs, c.n);
    for (int j = 0; j < count; ++j) ok[j] = eval_exact_pair(c, pairs[j].first, pairs[j].second, m[j], ws, cand[j]);
}

// Fine fixed histograms over the bounding ranges of N projections, filled in
// one pass over the rows; histogram j starts at j * NB.
template <int N>
void fill_histograms(const PairContext& c, const double* const* x1_in, const double* const* x2_in, const double* u_in,
                     const double* t_in, const double* zlo_in, const double* scale_in, int32_t NB, double* __restrict hg,
                     double* __restrict hh) {
    const double* __restrict gs = c.gs;
    const double* __restrict hs = c.hs;
    const double* x1[N];
    const double* x2[N];
    double u[N], t[N], zlo[N], scale[N];
    for (int j = 0; j < N; ++j) {
        x1[j] = x1_in[j];
        x2[j] = x2_in[j];
        u[j] = u_in[j];
        t[j] = t_in[j];
        zlo[j] = zlo_in[j];
        scale[j] = scale_in[j];
    }
    const size_t n = c.n;
    for (size_t k = 0; k < n; ++k) {
        const double g = gs[k], h = hs[k];
        int32_t b[N];
        for (int j = 0; j < N; ++j) b[j] = clamp_bin(((x2[j][k] * t[j] + x1[j][k] * u[j]) - zlo[j]) * scale[j], NB);
        for (int j = 0; j < N; ++j) {
            hg[j * NB + b[j]] += g;
            hh[j * NB + b[j]] += h;
        }
    }
}

// Evaluates `count` (1..kGroup) pairs on the fast path; ok[j] and cand[j]
// receive each pair's result.
void eval_fast_group(const PairContext& c, const std::pair<int32_t, int32_t>* pairs, int count, Workspace& ws,
                     SplitCandidate* cand, bool* ok) {
    const double* x1[kGroup];
    const double* x2[kGroup];
    for (int j = 0; j < count; ++j) {
        x1[j] = c.fcache[pairs[j].first].x;
        x2[j] = c.fcache[pairs[j].second].x;
    }
    double S12[kGroup];
    cross_moments(c.hs, c.n, x1, x2, count, S12);

    // Directions and projection ranges; the surviving pairs get histograms.
    int live[kGroup];
    int n_live = 0;
    const double* lx1[kGroup];
    const double* lx2[kGroup];
    double u[kGroup], t[kGroup], zlo[kGroup], width[kGroup], scale[kGroup];
    const int32_t NB = 4 * c.hist_bins;
    for (int j = 0; j < count; ++j) {
        ok[j] = false;
        const int32_t a = pairs[j].first, b = pairs[j].second;
        const ColumnMoments& sa = c.stats[a];
        const ColumnMoments& sb = c.stats[b];
        double uj, tj;
        if (!fit_direction(combine_moments(c.Sh, c.Tg, sa, sb, S12[j]), c.lambda, uj, tj)) continue;
        if (!monotone_allows(c.monotone, c.fcache[a].feature, c.fcache[b].feature, uj, tj)) continue;
        const double lo = (uj >= 0 ? sa.xmin : sa.xmax) * uj + (tj >= 0 ? sb.xmin : sb.xmax) * tj;
        const double hi = (uj >= 0 ? sa.xmax : sa.xmin) * uj + (tj >= 0 ? sb.xmax : sb.xmin) * tj;
        const double range = hi - lo;
        if (range < 1e-12) continue;
        const int l = n_live++;
        live[l] = j;
        lx1[l] = x1[j];
        lx2[l] = x2[j];
        u[l] = uj;
        t[l] = tj;
        zlo[l] = lo;
        width[l] = range / NB;
        scale[l] = NB / range;
    }
    if (n_live == 0) return;

    clear_histograms(ws, static_cast<size_t>(NB) * kGroup, static_cast<size_t>(NB) * static_cast<size_t>(n_live));
    double* hg = ws.hist_g.data();
    double* hh = ws.hist_h.data();
    switch (n_live) {
        case 1: fill_histograms<1>(c, lx1, lx2, u, t, zlo, scale, NB, hg, hh); break;
        case 2: fill_histograms<2>(c, lx1, lx2, u, t, zlo, scale, NB, hg, hh); break;
        case 3: fill_histograms<3>(c, lx1, lx2, u, t, zlo, scale, NB, hg, hh); break;
        default: fill_histograms<kGroup>(c, lx1, lx2, u, t, zlo, scale, NB, hg, hh); break;
    }
    for (int l = 0; l < n_live; ++l) {
        double thr = 0.0, gain = 0.0;
        if (!best_boundary(hg + l * NB, hh + l * NB, NB, width[l], zlo[l], c.G, c.H, c.lambda, false, 0.0, 0.0, thr,
                           gain))
            continue;
        const int j = live[l];
        set_candidate(cand[j], gain, c.fcache[pairs[j].first].feature, c.fcache[pairs[j].second].feature, u[l],
                      t[l], thr);
        ok[j] = true;
    }
}

}  // namespace

SplitCandidate eval_2d(const std::vector<FCache>& fcache, const std::vector<uint8_t>& has_missing,
                       const std::vector<double>& gs, const std::vector<double>& hs, double G, double H,
                       const Params& params, int32_t hist_bins, std::vector<Workspace>& workspaces) {
    const int32_t o = static_cast<int32_t>(fcache.size());
    std::vector<std::pair<int32_t, int32_t>> pairs;
    if (params.fast_dir == 2) {
        for (int32_t j = 1; j < o; ++j) pairs.emplace_back(0, j);
    } else {
        for (int32_t a = 0; a < o; ++a)
            for (int32_t b = a + 1; b < o; ++b) pairs.emplace_back(a, b);
    }
    const int64_t P = static_cast<int64_t>(pairs.size());
    const size_t n = gs.size();

    double Sh, Tg;
    node_totals(gs.data(), hs.data(), n, Sh, Tg);

    std::vector<ColumnMoments> stats(static_cast<size_t>(o));
    const bool stats_parallel = P > 1 && static_cast<int64_t>(o) * static_cast<int64_t>(n) > parallel::kPairWork;
    parallel::for_rows(o, parallel::team_size(stats_parallel), [&](int64_t e) {
        if (!has_missing[fcache[e].feature]) stats[e] = column_moments(fcache[e].x, gs.data(), hs.data(), n);
    });

    const int threads = parallel::team_size(P * static_cast<int64_t>(n) > parallel::kPairWork);
    if (workspaces.size() < static_cast<size_t>(threads)) workspaces.resize(static_cast<size_t>(threads));

    // Pairs with a feature that has missing values take the exact path.
    auto exact = [&](const std::pair<int32_t, int32_t>& pr) {
        return has_missing[fcache[pr.first].feature] || has_missing[fcache[pr.second].feature];
    };
    const PairContext ctx{fcache, has_missing, gs.data(), hs.data(), n, G, H, params.reg_lambda, Sh, Tg, stats,
                          params.monotone, hist_bins};
    // Each thread keeps the first best pair of its block; merging the blocks
    // in thread order with a strict comparison then gives the first best
    // pair of the whole list, as one thread would.
    auto search_block = [&](int64_t begin, int64_t end, int tid) {
        Workspace& ws = workspaces[static_cast<size_t>(tid)];
        SplitCandidate best;
        SplitCandidate cand[kGroup];
        bool ok[kGroup];
        for (int64_t i = begin; i < end;) {
            // A run of consecutive pairs on the same path, evaluated together.
            const bool is_exact = exact(pairs[static_cast<size_t>(i)]);
            const int limit = is_exact ? 2 : kGroup;
            int count = 1;
            while (count < limit && i + count < end && exact(pairs[static_cast<size_t>(i + count)]) == is_exact)
                ++count;
            if (is_exact)
                eval_exact_group(ctx, &pairs[static_cast<size_t>(i)], count, ws, cand, ok);
            else
                eval_fast_group(ctx, &pairs[static_cast<size_t>(i)], count, ws, cand, ok);
            for (int j = 0; j < count; ++j)
                if (ok[j] && cand[j].gain > best.gain) best = cand[j];
            i += count;
        }
        return best;
    };
    return parallel::reduce_blocks(P, threads, SplitCandidate(), search_block, [](SplitCandidate& acc,
                                                                                  const SplitCandidate& part) {
        if (part.gain > acc.gain) acc = part;
    });
}

}  // namespace nimbrel
