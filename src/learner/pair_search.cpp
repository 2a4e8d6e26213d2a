#include "learner/pair_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "base/numeric.h"
#include "parallel/parallel.h"
#include "learner/moment_quads.h"
#include "learner/pair_moments.h"
#include "learner/refine_threshold.h"
#include "learner/row_kernels.h"

namespace nimbrel {

namespace {

struct PairContext {
    const std::vector<FCache>& fcache;
    const std::vector<uint8_t>& has_missing;
    const RowDerivatives& d;
    size_t n;
    double G, H, lambda;
    double Sh, Tg;
    const std::vector<ColumnMoments>& stats;  // zero for features with missing values
    const std::vector<int32_t>& monotone;
    int32_t hist_bins;                        // bins of the exact path; the fast path uses four times as many
};

// The runs of a cached column holding its smallest and its largest value by
// its run bounds (the first such run of each), kNoRun for a column without
// bounds or without a value.
constexpr size_t kNoRun = static_cast<size_t>(-1);
struct ExtremeRuns {
    size_t low = kNoRun, high = kNoRun;
};

std::vector<ExtremeRuns> extreme_runs(const std::vector<FCache>& fcache, size_t n) {
    std::vector<ExtremeRuns> ends(fcache.size());
    const size_t runs = bound_runs(n);
    for (size_t i = 0; i < fcache.size(); ++i) {
        const FCache& fc = fcache[i];
        if (!fc.lo) continue;
        float lo = std::numeric_limits<float>::infinity(), hi = -lo;
        for (size_t j = 0; j < runs; ++j) {
            if (fc.lo[j] < lo) {
                lo = fc.lo[j];
                ends[i].low = j;
            }
            if (fc.hi[j] > hi) {
                hi = fc.hi[j];
                ends[i].high = j;
            }
        }
    }
    return ends;
}

// One pair's search state.
struct PairState {
    int32_t a = 0, b = 0;       // positions in fcache
    bool exact = false;         // a feature of the pair has missing values
    bool live = true;           // still able to give a split
    PairMoments m;              // exact path: masked moments; fast path: S12 in m.S12
    double u = 0.0, t = 0.0;    // unit direction
    double zmin = std::numeric_limits<double>::infinity();   // exact path: projection range
    double zmax = -std::numeric_limits<double>::infinity();
    double zlo = 0.0, width = 0.0, scale = 0.0;              // histogram origin and bin width (fast: and 1 / width)
    bool in_quad = false;       // its moments are summed with three neighbours' (moment_quads)
    int32_t bins = 0;           // histogram bins (the exact path has one more, for missing projections)
    size_t hist = 0;            // offset of its histogram in the workspace
};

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

// Whether the pair of cached columns a and b takes the exact path: one of
// its features has missing values.
bool exact_pair(const std::vector<FCache>& fcache, const std::vector<uint8_t>& has_missing, int32_t a, int32_t b) {
    return has_missing[fcache[a].feature] || has_missing[fcache[b].feature];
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

// The pairs [begin, end) of the pair list, searched by one thread.
SplitCandidate search_pairs(const PairContext& c, const std::vector<std::pair<int32_t, int32_t>>& pairs,
                            int64_t begin, int64_t end, Workspace& ws) {
    const FCache* f = c.fcache.data();
    std::vector<PairState> states(static_cast<size_t>(end - begin));
    for (size_t i = 0; i < states.size(); ++i) {
        PairState& st = states[i];
        st.a = pairs[static_cast<size_t>(begin) + i].first;
        st.b = pairs[static_cast<size_t>(begin) + i].second;
        st.exact = exact_pair(c.fcache, c.has_missing, st.a, st.b);
    }
    auto exact_live = [](const PairState& st) { return st.exact && st.live; };

    // Sweep 1: the moments. Exact path: over the rows where both values are
    // present; fast path: the cross moment, the rest comes from the columns.
    // Pairs go in quads where they can: the four pairs of one path, one first
    // column and the columns 4q to 4q + 3, whose values the block lays side
    // by side once for every first column; the others in groups
    // (add_block_moments).
    auto masked = [](const PairState& st) { return st.exact; };
    const MomentQuads<PairState> mq = moment_quads(states, vector_moment_quads(), c.fcache.size(), masked);
    if (!mq.quads.empty()) resize_scratch(ws.quad_columns, kBlockRows * 4);
    DerivativeBlock& block = ws.block;
    for_row_blocks(c.n, [&](size_t r0, size_t len) {
        block.load(c.d, r0, len);
        auto column = [f, r0](int32_t i) { return f[i].x + r0; };
        add_block_moments(states, mq, column, len, block, ws.quad_columns.data(), masked);
    });

    // Directions, and the fast path's fixed histogram range: the box of the
    // two features, in 4 * hist_bins bins.
    const int32_t NB = 4 * c.hist_bins;
    for (PairState& st : states) {
        const PairMoments m = st.exact ? st.m : combine_moments(c.Sh, c.Tg, c.stats[st.a], c.stats[st.b], st.m.S12);
        st.live = fit_direction(m, c.lambda, st.u, st.t) &&
                  monotone_allows(c.monotone, f[st.a].feature, f[st.b].feature, st.u, st.t);
        if (!st.live || st.exact) continue;
        const ColumnMoments& sa = c.stats[st.a];
        const ColumnMoments& sb = c.stats[st.b];
        const double u = st.u, t = st.t;
        const double lo = (u >= 0 ? sa.xmin : sa.xmax) * u + (t >= 0 ? sb.xmin : sb.xmax) * t;
        const double hi = (u >= 0 ? sa.xmax : sa.xmin) * u + (t >= 0 ? sb.xmax : sb.xmin) * t;
        const double range = hi - lo;
        st.live = !(range < 1e-12);
        st.zlo = lo;
        st.width = range / NB;
        st.scale = NB / range;
        st.bins = NB;
    }

    // Sweep 2 (exact path): the range of each projection, missing rows aside.
    if (std::any_of(states.begin(), states.end(), exact_live)) {
        // With run bounds, each range starts from the runs that hold the
        // two columns' smallest and largest values: the projection mostly
        // reaches its ends there, and the sweep then passes over more of
        // the other runs, whose boxes project inside the range already. A
        // minimum and a maximum come out the same in any order of the rows,
        // those runs swept again included (up to the sign of a zero, left
        // open).
        const std::vector<ExtremeRuns> ends = extreme_runs(c.fcache, c.n);
        for (PairState& st : states) {
            if (!exact_live(st) || !(f[st.a].lo && f[st.b].lo)) continue;
            const ExtremeRuns& ea = ends[static_cast<size_t>(st.a)];
            const ExtremeRuns& eb = ends[static_cast<size_t>(st.b)];
            const size_t first[4] = {ea.low, ea.high, eb.low, eb.high};
            for (int i = 0; i < 4; ++i) {
                const size_t j = first[i];
                if (j == kNoRun || std::find(first, first + i, j) != first + i) continue;
                const size_t r0 = j * kBoundRows;
                widen_projection_range(f[st.a].x + r0, f[st.b].x + r0, st.u, st.t, std::min(kBoundRows, c.n - r0),
                                       st.zmin, st.zmax);
            }
        }
        for_row_blocks(c.n, [&](size_t r0, size_t len) {
            const size_t j = r0 / kBoundRows;
            for (PairState& st : states) {
                if (!exact_live(st)) continue;
                const FCache& fa = f[st.a];
                const FCache& fb = f[st.b];
                if (fa.lo && fb.lo)
                    widen_projection_range_runs(fa.x + r0, fb.x + r0, fa.lo + j, fa.hi + j, fb.lo + j, fb.hi + j,
                                                st.u, st.t, len, st.zmin, st.zmax);
                else
                    widen_projection_range(fa.x + r0, fb.x + r0, st.u, st.t, len, st.zmin, st.zmax);
            }
        });
    }
    size_t hist_bins_total = 0;
    for (PairState& st : states) {
        if (st.exact && st.live) {
            st.live = c.n > 0 && !(st.zmax - st.zmin < 1e-12);
            st.zlo = st.zmin;
            st.width = (st.zmax - st.zmin) / c.hist_bins;
            st.bins = c.hist_bins;
        }
        if (!st.live) continue;
        st.hist = hist_bins_total;
        hist_bins_total += static_cast<size_t>(st.bins) + (st.exact ? 1 : 0);
    }

    // Sweep 3: every live pair's histogram, block by block. For a group of
    // pairs, the block's bin indices are computed several rows at a time,
    // then each row goes into the group's histograms before the next row.
    clear_histograms(ws, hist_bins_total, hist_bins_total);
    ws.bin_index.resize(kBlockRows * kHistGroup);
    int32_t* idx = ws.bin_index.data();
    double* hist = ws.hist.data();
    auto live = [](const PairState& st) { return st.live; };
    for_row_blocks(c.n, [&](size_t r0, size_t len) {
        block.load_side_by_side(c.d, r0, len);
        for_groups(states, kHistGroup, live, [&](PairState* g, int count) {
            double* hists[kHistGroup];
            for (int j = 0; j < count; ++j) {
                const PairState& st = g[j];
                int32_t* out = idx + j * kBlockRows;
                if (st.exact)
                    projected_bin_indices(f[st.a].x + r0, f[st.b].x + r0, st.u, st.t, st.zlo, st.width, st.bins, len,
                                          out);
                else
                    scaled_bin_indices(f[st.a].x + r0, f[st.b].x + r0, st.u, st.t, st.zlo, st.scale, st.bins, len,
                                       out);
                hists[j] = hist + 2 * st.hist;
            }
            scatter_add_group(idx, count, hists, block.gh, len);
        });
    });

    // The best boundary of every pair; the first best pair wins ties.
    SplitCandidate best;
    for (const PairState& st : states) {
        if (!st.live) continue;
        const double* h = hist + 2 * st.hist;
        const int32_t B = st.bins;
        double thr = 0.0, gain = 0.0;
        const bool found = st.exact ? best_boundary(h, B, st.width, st.zlo, c.G, c.H, c.lambda, true, h[2 * B],
                                                    h[2 * B + 1], thr, gain)
                                    : best_boundary(h, B, st.width, st.zlo, c.G, c.H, c.lambda, false, 0.0, 0.0,
                                                    thr, gain);
        if (found && gain > best.gain) set_candidate(best, gain, f[st.a].feature, f[st.b].feature, st.u, st.t, thr);
    }
    return best;
}

}  // namespace

SplitCandidate eval_2d(const std::vector<FCache>& fcache, const std::vector<uint8_t>& has_missing,
                       const RowDerivatives& d, double G, double H, const Params& params, int32_t hist_bins,
                       std::vector<Workspace>& workspaces) {
    const int32_t o = static_cast<int32_t>(fcache.size());
    std::vector<std::pair<int32_t, int32_t>> pairs;
    if (params.fast_dir == 2) {
        for (int32_t j = 1; j < o; ++j) pairs.emplace_back(0, j);
    } else {
        for (int32_t a = 0; a < o; ++a)
            for (int32_t b = a + 1; b < o; ++b) pairs.emplace_back(a, b);
    }
    const int64_t P = static_cast<int64_t>(pairs.size());
    const size_t n = d.n;

    double Sh, Tg;
    node_totals(G, H, d, Sh, Tg);

    // The column moments of the features without missing values, a few
    // columns per pass.
    std::vector<ColumnMoments> stats(static_cast<size_t>(o));
    std::vector<const double*> complete;
    std::vector<ColumnMoments*> complete_stats;
    for (int32_t e = 0; e < o; ++e) {
        if (has_missing[fcache[e].feature]) continue;
        complete.push_back(fcache[e].x);
        complete_stats.push_back(&stats[e]);
    }
    const bool stats_parallel = P > 1 && static_cast<int64_t>(o) * static_cast<int64_t>(n) > parallel::kPairWork;
    column_moments_of(complete, complete_stats, d, parallel::team_size(stats_parallel));

    const int threads = parallel::team_size(P * static_cast<int64_t>(n) > parallel::kPairWork);
    if (workspaces.size() < static_cast<size_t>(threads)) workspaces.resize(static_cast<size_t>(threads));

    const PairContext ctx{fcache, has_missing, d, n, G, H, params.reg_lambda, Sh, Tg, stats,
                          params.monotone, hist_bins};
    // Each thread keeps the first best pair of its share (a block of the
    // list, sized by the threads' paces); merging the blocks in list order
    // with a strict comparison then gives the first best pair of the whole
    // list, as one thread would.
    // Exact-path pairs need hist_bins + 1 bins, the others 4 * hist_bins.
    const std::vector<int64_t> shares = shares_with_histograms(P, threads, workspaces, [&](int64_t i) {
        const auto& pair = pairs[static_cast<size_t>(i)];
        return exact_pair(fcache, has_missing, pair.first, pair.second) ? static_cast<size_t>(hist_bins) + 1
                                                                         : 4 * static_cast<size_t>(hist_bins);
    });
    auto search_block = [&](int64_t begin, int64_t end, int tid) {
        Workspace& ws = workspaces[static_cast<size_t>(tid)];
        return timed_share(ws, threads > 1, static_cast<double>(end - begin) * static_cast<double>(n),
                           [&] { return search_pairs(ctx, pairs, begin, end, ws); });
    };
    return parallel::reduce_blocks_at(shares, SplitCandidate(), search_block,
                                      [](SplitCandidate& acc, const SplitCandidate& part) {
                                          if (part.gain > acc.gain) acc = part;
                                      });
}

}  // namespace nimbrel
