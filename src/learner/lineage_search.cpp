#include "learner/lineage_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "learner/grow.h"
#include "learner/moment_quads.h"
#include "learner/node_columns.h"
#include "learner/pair_moments.h"
#include "learner/refine_threshold.h"
#include "learner/row_kernels.h"
#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// A candidate variable: a raw feature column or an ancestor direction, with
// its values over the node's rows. For a variable without NaN on the node the
// hessian-weighted moments over all rows are computed once and shared by
// every pair it takes part in.
struct Variable {
    int32_t feature = -1;                 // >= 0 for a raw feature
    const std::vector<double>* direction = nullptr;
    const double* values = nullptr;       // n values in row-list order; none for a direction (see LineageProjections)
    // A feature's run bounds, when the node's copy of its columns has them
    // (gather_node_columns): lo[j] and hi[j] for the rows from j * kBoundRows.
    const float* lo = nullptr;
    const float* hi = nullptr;
    bool has_nan = false;
    ColumnMoments moments;                // over all rows, when has_nan is false
};

// The lineage variables of a node, made a block of rows at a time from the
// node's cached feature columns instead of being stored for every row:
// direction d is, row by row, the sum from +0.0 of coef * value over its
// nonzero terms in feature order, the projection prediction routes by.
struct LineageProjections {
    std::vector<size_t> begin{0};       // direction d's terms: [begin[d], begin[d + 1])
    std::vector<const double*> column;  // a term's cached feature column (the node's n rows)
    std::vector<double> coef;

    size_t count() const { return begin.size() - 1; }

    // Rows [r0, r0 + len) of direction d into s[0, len).
    void fill_one(size_t d, size_t r0, size_t len, double* s) const {
        std::fill(s, s + len, 0.0);
        for (size_t t = begin[d]; t < begin[d + 1]; ++t) {
            const double w = coef[t];
            const double* x = column[t] + r0;
            for (size_t k = 0; k < len; ++k) s[k] += w * x[k];
        }
    }

    // Rows [r0, r0 + len) of every direction d into out[d * kBlockRows + k].
    void fill(size_t r0, size_t len, double* out) const {
        for (size_t d = 0; d < count(); ++d) fill_one(d, r0, len, out + d * kBlockRows);
    }
};

// What every pair of a node reads.
struct LineageContext {
    const std::vector<Variable>& vars;
    size_t nfeat;                    // variables [0, nfeat) are features, the rest directions
    const LineageProjections& proj;  // the directions' values
    const RowDerivatives& d;
    size_t n;
    int32_t p;
    double G, H, lambda;
    double sh_all, t_all;       // totals over all rows, for pairs of two variables without NaN
    int32_t hist_bins;
};

// One pair's search state.
struct LineagePair {
    size_t a = 0, b = 0;        // candidate variables, a < b
    bool clean = false;         // neither variable has a NaN on the node
    bool in_quad = false;       // its moments are summed with three neighbours' (moment_quads)
    bool live = true;
    PairMoments m;              // masked moments, or (clean) the cross moment in m.S12
    double wx = 0.0, wy = 0.0, norm = 0.0;
    double zmin = std::numeric_limits<double>::infinity();
    double zmax = -std::numeric_limits<double>::infinity();
    bool z_missing = false;
    double width = 0.0;
    size_t hist = 0;
};

// The best pair of a thread's share (or of all pairs).
struct LineageBest {
    double gain = 0.0;
    double threshold = 0.0;
    size_t a = 0, b = 0;
    double wx = 0.0, wy = 0.0, norm = 0.0;
};

// w[m] = wy * unit(b)[m] + wx * unit(a)[m]: the pair's direction over the
// features, before normalising.
void combined_direction(const LineageContext& c, size_t a, size_t b, double wx, double wy, std::vector<double>& w) {
    const Variable& va = c.vars[a];
    const Variable& vb = c.vars[b];
    for (int32_t m = 0; m < c.p; ++m) {
        const double ub = vb.feature >= 0 ? (vb.feature == m ? 1.0 : 0.0) : (*vb.direction)[m];
        const double ua = va.feature >= 0 ? (va.feature == m ? 1.0 : 0.0) : (*va.direction)[m];
        w[m] = wy * ub + wx * ua;
    }
}

// Pairs [begin, end) of the pair list, searched by one thread.
LineageBest search_lineage_pairs(const LineageContext& c, const std::vector<std::pair<size_t, size_t>>& pairs,
                                 int64_t begin, int64_t end, Workspace& ws) {
    const std::vector<Variable>& v = c.vars;
    std::vector<LineagePair> states(static_cast<size_t>(end - begin));
    for (size_t i = 0; i < states.size(); ++i) {
        LineagePair& st = states[i];
        st.a = pairs[static_cast<size_t>(begin) + i].first;
        st.b = pairs[static_cast<size_t>(begin) + i].second;
        st.clean = !v[st.a].has_nan && !v[st.b].has_nan;
    }

    // A block's values of a variable: a feature's from the node's columns, a
    // direction's from the thread's buffer, which every sweep fills at the
    // start of each block when some pair of the thread reads a direction (a
    // pair's second variable comes later in the list than its first).
    const bool reads_directions =
        std::any_of(states.begin(), states.end(), [&c](const LineagePair& st) { return st.b >= c.nfeat; });
    if (reads_directions) resize_scratch(ws.lineage_values, c.proj.count() * kBlockRows);
    const double* lin = ws.lineage_values.data();
    auto load_directions = [&](size_t r0, size_t len) {
        if (reads_directions) c.proj.fill(r0, len, ws.lineage_values.data());
    };
    auto column = [&](size_t i, size_t r0) {
        return i < c.nfeat ? v[i].values + r0 : lin + (i - c.nfeat) * kBlockRows;
    };

    // Sweep 1: the moments. Pairs of two variables without NaN need only
    // their cross moment; the others sum over the rows where both are present.
    // Pairs go in quads where they can, the others in groups (add_block_moments).
    auto masked = [](const LineagePair& st) { return !st.clean; };
    // A block of four variables is read whole (add_masked_moments_block),
    // so blocks reach into the directions only when the buffer holds them.
    const size_t readable = reads_directions ? v.size() : c.nfeat;
    const MomentQuads<LineagePair> mq = moment_quads(states, vector_moment_quads(), readable, masked);
    if (!mq.quads.empty()) resize_scratch(ws.quad_columns, kBlockRows * 4);
    DerivativeBlock& block = ws.block;
    for_row_blocks(c.n, [&](size_t r0, size_t len) {
        block.load(c.d, r0, len);
        load_directions(r0, len);
        auto block_column = [&column, r0](size_t k) { return column(k, r0); };
        add_block_moments(states, mq, block_column, len, block, ws.quad_columns.data(), masked);
    });

    // The ridge fit of each pair and its direction's length over the
    // features (summed in feature order).
    std::vector<double> w(static_cast<size_t>(c.p));
    for (LineagePair& st : states) {
        const PairMoments mom =
            st.clean ? combine_moments(c.sh_all, c.t_all, v[st.a].moments, v[st.b].moments, st.m.S12) : st.m;
        st.live = ridge_weights(mom, c.lambda, st.wx, st.wy);
        if (!st.live) continue;
        combined_direction(c, st.a, st.b, st.wx, st.wy, w);
        double norm2 = 0.0;
        for (int32_t m = 0; m < c.p; ++m) norm2 += w[m] * w[m];
        st.norm = std::sqrt(norm2);
        st.live = !(st.norm < 1e-12);
    }

    // Sweep 2: the range of each projection and whether any is missing. Pairs
    // of two features pass over the runs of rows whose bounds keep them
    // inside the range found so far.
    for_row_blocks(c.n, [&](size_t r0, size_t len) {
        load_directions(r0, len);
        const size_t j = r0 / kBoundRows;
        for (LineagePair& st : states) {
            if (!st.live) continue;
            const Variable& va = v[st.a];
            const Variable& vb = v[st.b];
            if (va.lo && vb.lo && std::isfinite(st.norm) && st.norm > 0.0)
                widen_scaled_projection_range_runs(va.values + r0, vb.values + r0, va.lo + j, va.hi + j, vb.lo + j,
                                                   vb.hi + j, st.wx, st.wy, st.norm, len, st.clean, st.zmin, st.zmax,
                                                   st.z_missing);
            else
                widen_scaled_projection_range(column(st.a, r0), column(st.b, r0), st.wx, st.wy, st.norm, len,
                                              st.zmin, st.zmax, st.z_missing);
        }
    });
    const int32_t B = c.hist_bins;
    size_t hist_bins_total = 0;
    for (LineagePair& st : states) {
        if (!st.live) continue;
        st.live = c.n > 0 && !(st.zmax - st.zmin < 1e-12);
        if (!st.live) continue;
        st.width = (st.zmax - st.zmin) / B;
        st.hist = hist_bins_total;
        hist_bins_total += static_cast<size_t>(B) + 1;  // the last bin holds the missing projections
    }

    // Sweep 3: the histograms, in groups of pairs row by row.
    clear_histograms(ws, hist_bins_total, hist_bins_total);
    ws.bin_index.resize(kBlockRows * kHistGroup);
    int32_t* idx = ws.bin_index.data();
    double* hist = ws.hist.data();
    for_row_blocks(c.n, [&](size_t r0, size_t len) {
        block.load_side_by_side(c.d, r0, len);
        load_directions(r0, len);
        for (size_t i = 0; i < states.size();) {
            double* hists[kHistGroup];
            int count = 0;
            for (; i < states.size() && count < kHistGroup; ++i) {
                const LineagePair& st = states[i];
                if (!st.live) continue;
                scaled_projection_bin_indices(column(st.a, r0), column(st.b, r0), st.wx, st.wy, st.norm, st.zmin,
                                              st.width, B, st.z_missing, len, idx + count * kBlockRows);
                hists[count++] = hist + 2 * st.hist;
            }
            if (count > 0) scatter_add_group(idx, count, hists, block.gh, len);
        }
    });

    // The best boundary of every pair; on equal gains the earlier pair stays.
    LineageBest best;
    for (const LineagePair& st : states) {
        if (!st.live) continue;
        const double* h = hist + 2 * st.hist;
        double thr = 0.0, gain = 0.0;
        if (best_boundary(h, B, st.width, st.zmin, c.G, c.H, c.lambda, st.z_missing, h[2 * B], h[2 * B + 1], thr,
                          gain) &&
            gain > best.gain)
            best = LineageBest{gain, thr, st.a, st.b, st.wx, st.wy, st.norm};
    }
    return best;
}

}  // namespace

void find_direction_split(const double* X, int32_t p, const std::vector<int32_t>& rows, const RowDerivatives& d,
                          const std::vector<int32_t>& features, const Directions& lineage, double lambda, double G,
                          double H, int32_t hist_bins, std::vector<Workspace>& workspaces, DirectionSplit& best,
                          const CandidateCopy* copy, ColumnSlot slot) {
    const size_t n = rows.size();
    const size_t nfeat = features.size();
    const size_t nlin = lineage.size();
    const size_t I = nfeat + nlin;
    if (I < 2) return;

    // The node's rows of its candidate features, then of any feature a
    // lineage direction reads that is not a candidate: one column of n
    // values each, in workspace 0's buffer (at the slot), reused from node
    // to node. The directions' values are not stored; the sweeps make them
    // block by block from these columns.
    const int64_t P = static_cast<int64_t>(I * (I - 1) / 2);
    const int threads = parallel::team_size(P * static_cast<int64_t>(n) > parallel::kPairWork);
    if (workspaces.size() < static_cast<size_t>(threads)) workspaces.resize(static_cast<size_t>(threads));
    const DirectionTerms terms(lineage);  // each direction's nonzero coefficients, in feature order
    std::vector<int32_t> cached = features;
    std::vector<int32_t> position(static_cast<size_t>(p), -1);
    for (size_t i = 0; i < nfeat; ++i) position[features[i]] = static_cast<int32_t>(i);
    for (int32_t f : terms.feature) {
        if (position[f] >= 0) continue;
        position[f] = static_cast<int32_t>(cached.size());
        cached.push_back(f);
    }
    const size_t ncached = cached.size();
    if (!slot.cols) {
        std::vector<double>& buffer = workspaces[0].col_values;
        resize_scratch(buffer, n * ncached);
        slot = ColumnSlot{buffer.data(), n, false};
    }
    double* const columns = slot.cols;
    const size_t stride = slot.stride;
    const int64_t work = static_cast<int64_t>(n) * static_cast<int64_t>(I);
    const size_t runs = bound_runs(n);
    // Features that follow one another are copied from X with their run
    // bounds (taken from the columns themselves when they are ready); any
    // others from screening's copy where it has them.
    const int gather_threads = parallel::team_size(work > parallel::kPairWork);
    const float* bounds = nullptr;
    if (slot.ready) {
        if (consecutive_features(cached))
            bounds = ready_column_bounds(columns, stride, n, ncached, workspaces[0].run_bounds, gather_threads);
    } else if (copy && copy->data && !consecutive_features(cached)) {
        gather_copied_columns(X, p, rows, cached, *copy, columns, stride, gather_threads);
    } else {
        bounds = gather_node_columns(X, p, rows, cached, columns, stride, &workspaces[0].run_bounds, gather_threads);
    }
    LineageProjections proj;
    for (size_t l = 0; l < nlin; ++l) {
        for (size_t t = terms.begin[l]; t < terms.begin[l + 1]; ++t) {
            proj.column.push_back(columns + static_cast<size_t>(position[terms.feature[t]]) * stride);
            proj.coef.push_back(terms.coef[t]);
        }
        proj.begin.push_back(proj.coef.size());
    }

    // Each variable on its own: whether it has a NaN on the node, and if not
    // its moments over all rows (a few variables per pass), shared by every
    // pair it takes part in.
    std::vector<Variable> vars(I);
    parallel::for_rows(static_cast<int64_t>(nfeat), parallel::team_size(work > parallel::kPairWork), [&](int64_t i) {
        Variable& v = vars[static_cast<size_t>(i)];
        v.feature = features[static_cast<size_t>(i)];
        v.values = columns + static_cast<size_t>(i) * stride;
        if (bounds) {
            v.lo = bounds + static_cast<size_t>(i) * runs;
            v.hi = bounds + (ncached + static_cast<size_t>(i)) * runs;
        }
        for (size_t k = 0; k < n && !v.has_nan; ++k) v.has_nan = std::isnan(v.values[k]);
    });
    std::vector<const double*> clean;
    std::vector<ColumnMoments*> clean_moments;
    for (size_t i = 0; i < nfeat; ++i) {
        Variable& v = vars[i];
        if (v.has_nan) continue;
        clean.push_back(v.values);
        clean_moments.push_back(&v.moments);
    }
    column_moments_of(clean, clean_moments, d, parallel::team_size(work > parallel::kPairWork));
    // The directions, one per thread, block by block in the thread's
    // workspace: their moments run over every row in order, and stand only
    // where no value was NaN.
    const int direction_threads = nlin > 1 ? parallel::team_size(work > parallel::kPairWork) : 1;
    if (workspaces.size() < static_cast<size_t>(direction_threads))
        workspaces.resize(static_cast<size_t>(direction_threads));
    parallel::for_blocks(static_cast<int64_t>(nlin), direction_threads, [&](int64_t l0, int64_t l1, int t) {
        Workspace& ws = workspaces[static_cast<size_t>(t)];
        resize_scratch(ws.lineage_values, kBlockRows);
        for (size_t l = static_cast<size_t>(l0); l < static_cast<size_t>(l1); ++l) {
            Variable& v = vars[nfeat + l];
            v.direction = &lineage[l];
            ColumnMoments moments = empty_column_moments();
            for_row_blocks(n, [&](size_t r0, size_t len) {
                const double* z = ws.lineage_values.data();
                proj.fill_one(l, r0, len, ws.lineage_values.data());
                ws.block.load(d, r0, len);
                for (size_t k = 0; k < len && !v.has_nan; ++k) v.has_nan = std::isnan(z[k]);
                add_column_moments(z, ws.block.gs, ws.block.hs, len, moments);
            });
            if (!v.has_nan) v.moments = moments;
        }
    });
    double sh_all, t_all;
    node_totals(G, H, d, sh_all, t_all);

    std::vector<std::pair<size_t, size_t>> pairs;
    pairs.reserve(I * (I - 1) / 2);
    for (size_t a = 0; a < I; ++a)
        for (size_t b = a + 1; b < I; ++b) pairs.emplace_back(a, b);

    const LineageContext ctx{vars, nfeat, proj, d, n, p, G, H, lambda, sh_all, t_all, hist_bins};
    // Thread bests (of shares sized by the threads' paces) merged in list
    // order: the first best pair of the list. Every pair needs hist_bins + 1
    // bins.
    const std::vector<int64_t> shares = shares_with_histograms(
        P, threads, workspaces, [&](int64_t) { return static_cast<size_t>(hist_bins) + 1; });
    const LineageBest found = parallel::reduce_blocks_at(
        shares, LineageBest(),
        [&](int64_t b0, int64_t b1, int tid) {
            Workspace& ws = workspaces[static_cast<size_t>(tid)];
            return timed_share(ws, threads > 1, static_cast<double>(b1 - b0) * static_cast<double>(n),
                               [&] { return search_lineage_pairs(ctx, pairs, b0, b1, ws); });
        },
        [](LineageBest& acc, const LineageBest& part) {
            if (part.gain > acc.gain) acc = part;
        });
    if (!(found.gain > 0.0)) return;
    best.gain = found.gain;
    best.threshold = found.threshold;
    std::vector<double> w(static_cast<size_t>(p));
    combined_direction(ctx, found.a, found.b, found.wx, found.wy, w);
    best.direction.resize(static_cast<size_t>(p));
    best.term_columns.clear();
    for (int32_t m = 0; m < p; ++m) {
        best.direction[m] = w[m] / found.norm;
        // Every feature the direction reads is cached: a candidate, or a term
        // of an ancestor's direction.
        if (best.direction[m] != 0.0)
            best.term_columns.push_back(columns + static_cast<size_t>(position[m]) * stride);
    }
}

}  // namespace nimbrel
