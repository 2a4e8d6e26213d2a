#include "learner/hist_builder.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"
#include "parallel/parallel.h"
#include "learner/candidates.h"
#include "learner/column_kernels.h"
#include "learner/node_columns.h"
#include "learner/pair_search.h"
#include "learner/row_sides.h"
#include "learner/split.h"

namespace nimbrel {

namespace {

// Working gradients of a node: per row of the node's list, the row's own
// gradient and hessian, or for multiclass the contrast between the classes
// pulling hardest in opposite directions; with their totals.
struct NodeGradients {
    ScratchVector<double> own_g, own_h;  // in list order: multiclass contrasts, or a copy (copy_derivatives)
    RowDerivatives d;                    // in list order: the rows' own, or own_g and own_h
    double G = 0.0, H = 0.0;
};

void multiclass_contrast(const GrowContext& ctx, const std::vector<int32_t>& rows, NodeGradients& wg) {
    const size_t n = rows.size();
    const int64_t K = ctx.n_classes;
    const std::vector<double>& g = ctx.g;
    const std::vector<double>& h = ctx.h;
    // Every sum runs in a local variable: stored through the vector on each
    // row, it would wait on its own store.
    std::vector<double> T(static_cast<size_t>(std::max<int64_t>(K, 1)), 0.0);
    for (int64_t j = 0; j < K; ++j) {
        double s = 0.0;
        for (int32_t r : rows) s += g[r * K + j];
        T[j] = s;
    }
    int64_t jmax = 0, jmin = 0;
    for (int64_t j = 1; j < K; ++j) {
        if (T[j] > T[jmax]) jmax = j;
        if (T[j] < T[jmin]) jmin = j;
    }
    wg.own_g.resize(n);
    wg.own_h.resize(n);
    double* cg = wg.own_g.data();
    double* ch = wg.own_h.data();
    double G = wg.G, H = wg.H;
    for (size_t k = 0; k < n; ++k) {
        const int64_t r = rows[k];
        cg[k] = g[r * K + jmax] - g[r * K + jmin];
        ch[k] = h[r * K + jmax] + h[r * K + jmin];
        G += cg[k];
        H += ch[k];
    }
    wg.G = G;
    wg.H = H;
    wg.d = RowDerivatives{cg, ch, nullptr, n};
}

// Per-class Newton values of a multiclass leaf.
void set_class_values(Node& nd, const GrowContext& ctx, const std::vector<int32_t>& rows) {
    const int64_t K = ctx.n_classes;
    const double lambda = ctx.params.reg_lambda;
    nd.leaf_values.assign(static_cast<size_t>(std::max<int64_t>(K, 0)), 0.0);
    for (int64_t j = 0; j < K; ++j) {
        double sg = 0.0, sh = 0.0;
        for (int32_t r : rows) {
            sg += ctx.g[r * K + j];
            sh += ctx.h[r * K + j];
        }
        nd.leaf_values[j] = -sg / (sh + lambda);
    }
}

// Where a node's columns of its screened features lie in workspace 0.
struct ColumnPlace {
    double* cols = nullptr;
    size_t stride = 0;
};

// The node's rows of the screened features, one column per feature: the
// columns of screening's copy of the candidates when there is one, otherwise
// in workspace 0, at the task's place for them (already there when
// columns_ready) or from the front, copied from X. Screened features that
// follow one another (every feature, unless screening or sampling drops
// some), with missing values among them so that pairs may take the exact
// path, get their columns' run bounds, which let the exact path's range
// sweep pass over most runs. `at` tells where the columns lie (unset with a
// copy).
std::vector<FCache> feature_cache(const GrowContext& ctx, const NodeTask& task, const std::vector<int32_t>& screened,
                                  const CandidateCopy& copy, ColumnPlace& at) {
    const std::vector<int32_t>& rows = task.rows;
    const size_t n = rows.size(), o = screened.size();
    std::vector<FCache> fcache(o);
    for (size_t i = 0; i < o; ++i) fcache[i].feature = screened[i];
    if (copy.data) {
        for (FCache& fc : fcache) fc.x = copy.column(fc.feature);
        return fcache;
    }
    Workspace& ws0 = ctx.workspaces[0];
    if (task.columns) {
        at = {task.columns, task.column_stride};
    } else {
        resize_scratch(ws0.col_values, n * o);
        at = {ws0.col_values.data(), n};
    }
    for (size_t i = 0; i < o; ++i) fcache[i].x = at.cols + i * at.stride;
    const int threads = parallel::team_size(static_cast<int64_t>(n) * static_cast<int64_t>(o) > parallel::kPairWork);
    const bool exact = std::any_of(screened.begin(), screened.end(),
                                   [&ctx](int32_t f) { return ctx.bins.has_missing[f] != 0; });
    const float* bounds = nullptr;
    if (!task.columns_ready) {
        bounds = gather_node_columns(ctx.X, ctx.p, rows, screened, at.cols, at.stride,
                                     exact ? &ws0.run_bounds : nullptr, threads);
    } else if (exact && o > 0 && consecutive_features(screened)) {
        bounds = ready_column_bounds(at.cols, at.stride, n, o, ws0.run_bounds, threads);
    }
    if (bounds) {
        const size_t runs = bound_runs(n);
        for (size_t i = 0; i < o; ++i) {
            fcache[i].lo = bounds + i * runs;
            fcache[i].hi = bounds + (o + i) * runs;
        }
    }
    return fcache;
}

// The node's cached values of a screened feature.
const double* cached_column(const std::vector<FCache>& fcache, int32_t feature) {
    for (const FCache& fc : fcache)
        if (fc.feature == feature) return fc.x;
    return nullptr;  // not reached: splits use screened features only
}

// Best threshold of one feature at a time over its occupied bins.
SplitCandidate single_feature_search(const GrowContext& ctx, const std::vector<FCache>& fcache,
                                     const std::vector<int32_t>& rows, const NodeGradients& wg) {
    const size_t n = rows.size();
    const size_t o = fcache.size();
    const double lambda = ctx.params.reg_lambda;
    const double G = wg.G, H = wg.H;
    Workspace& ws = ctx.workspaces[0];
    const double parent = G * G / (H + lambda);
    SplitCandidate best;
    for (size_t i = 0; i < o; ++i) {
        const int32_t f = fcache[i].feature;
        const std::vector<double>& bv = ctx.bins.bin_values[f];
        const size_t B = bv.size();
        if (B <= 1) continue;
        ws.bin_g.assign(B, 0.0);
        ws.bin_h.assign(B, 0.0);
        // Each cached value is coded as binning codes it.
        const double* x = fcache[i].x;
        for (size_t k = 0; k < n; ++k) {
            const uint16_t bin = bin_code(ctx.bins, f, x[k]);
            ws.bin_g[bin] += wg.d.g_at(k);
            ws.bin_h[bin] += wg.d.h_at(k);
        }
        ws.occupied.clear();
        for (size_t b = 0; b < B; ++b)
            if (ws.bin_h[b] > 0.0) ws.occupied.push_back(static_cast<int32_t>(b));
        if (ws.occupied.size() < 2) continue;
        double GL = 0.0, HL = 0.0;
        for (size_t e = 0; e + 1 < ws.occupied.size(); ++e) {
            const int32_t b = ws.occupied[e];
            GL += ws.bin_g[b];
            HL += ws.bin_h[b];
            if (HL > 1e-12 && H - HL > 1e-12) {
                const double gain = GL * GL / (HL + lambda) + (G - GL) * (G - GL) / (H - HL + lambda) - parent;
                if (gain > best.gain) {
                    best.gain = gain;
                    best.kind = 1;
                    best.feature = f;
                    best.threshold = (bv[b] + bv[ws.occupied[e + 1]]) * 0.5;
                }
            }
        }
    }
    return best;
}

// The internal node a split candidate makes; missing values go right.
Node split_node(const SplitCandidate& s) {
    Node nd;
    nd.is_leaf = false;
    nd.kind = s.kind;
    nd.feature = s.feature;
    nd.feature2 = s.kind == 1 ? -1 : s.feature2;
    nd.threshold = s.kind == 1 ? s.threshold : 0.0;
    nd.weight = s.kind == 1 ? 0.0 : s.weight;
    nd.weight2 = s.kind == 1 ? 0.0 : s.weight2;
    nd.bias = s.kind == 1 ? 0.0 : s.bias;
    nd.nan_right = 1;
    nd.gain = s.gain;
    return nd;
}

void credit_importances(GrowContext& ctx, const SplitCandidate& s) {
    const double gain = s.gain;
    const int32_t f1 = s.feature, f2 = s.feature2;
    ctx.gain_importance[f1] += gain;
    if (s.kind == 1) {
        ctx.coef_importance[f1] += gain;
        return;
    }
    ctx.gain_importance[f2] += gain;
    ctx.coef_importance[f1] += gain * std::fabs(s.weight);
    ctx.coef_importance[f2] += gain * std::fabs(s.weight2);
    ctx.pair_importance[static_cast<int64_t>(f1) * ctx.p + f2] += gain * std::fabs(s.weight) * std::fabs(s.weight2);
}

// Value bounds of the children of a split that a monotone constraint binds:
// the mean of the two children's Newton values separates them.
void monotone_bounds(const GrowContext& ctx, const SplitCandidate& s, const NodeTask& task, const NodeGradients& wg,
                     NodeTask& left, NodeTask& right) {
    left.lo = right.lo = task.lo;
    left.hi = right.hi = task.hi;
    const std::vector<int32_t>& mono = ctx.params.monotone;
    if (ctx.multiclass || mono.empty()) return;
    const int32_t f1 = s.feature, f2 = s.feature2;
    bool constrained = false, increasing = false;
    if (s.kind == 1) {
        if (mono[f1] != 0) {
            constrained = true;
            increasing = mono[f1] > 0;
        }
    } else if (mono[f1] != 0 && std::fabs(s.weight) > 1e-12) {
        constrained = true;
        increasing = (s.weight > 0) == (mono[f1] > 0);
    } else if (mono[f2] != 0 && std::fabs(s.weight2) > 1e-12) {
        constrained = true;
        increasing = (s.weight2 > 0) == (mono[f2] > 0);
    }
    if (!constrained) return;
    const double lambda = ctx.params.reg_lambda;
    const double G = wg.G, H = wg.H;
    double GL, HL;
    task_totals(ctx.g, ctx.h, left, GL, HL);
    double mid = ((-(G - GL) / (H - HL + lambda)) + (-GL / (lambda + HL))) * 0.5;
    mid = clamp_value(mid, task.lo, task.hi);
    if (increasing) {
        left.hi = mid;
        right.lo = mid;
    } else {
        left.lo = mid;
        right.hi = mid;
    }
}

// Whether every node has the same candidates (all features, no column
// sampling), so that a node's columns of them serve its children too.
bool same_candidates_everywhere(const Params& params) { return !(params.colsample < 1.0); }

// Whether the children of a node with screening's copy of its candidates
// may take their own copies from it, divided with the rows (divide_copy):
// every node screens the same candidates, and the node's derivative copies,
// no longer read once its rows are divided, can hold the two threads'
// scratch.
bool passes_copy_on(const GrowContext& ctx, size_t n, const NodeGradients& wg) {
    return same_candidates_everywhere(ctx.params) && wg.own_g.size() >= n && wg.own_h.size() >= n;
}

// Divides the node's copy of its m candidates as its rows were divided
// (sides), both children's parts in place (divide_node_columns).
void divide_copy(double* columns, size_t stride, size_t m, size_t n, const std::vector<uint8_t>& sides,
                 NodeGradients& wg, NodeTask& left, NodeTask& right) {
    double* const scratch[2] = {wg.own_g.data(), wg.own_h.data()};
    const int threads = parallel::team_size(static_cast<int64_t>(n) * static_cast<int64_t>(m) > parallel::kPairWork);
    divide_node_columns(columns, stride, m, n, sides.data(), scratch, threads);
    place_children(columns, stride, left, right);
    left.columns_ready = right.columns_ready = true;
}

// Whether the children of a node that searched every feature keep its
// columns in place, divided with the rows (keep_larger_side): every node
// then searches every feature (no screening, no column sampling).
bool keeps_columns(const GrowContext& ctx, size_t o) {
    return same_candidates_everywhere(ctx.params) && o == static_cast<size_t>(ctx.p);
}

// Screening's first pass over every training row in order does not change
// from round to round: a node holding every row takes it from the cache,
// filled on first use. Null for other nodes, or when nothing is screened.
const FeatureTotals* every_row_totals(GrowContext& ctx, const NodeTask& task, size_t n_candidates) {
    if (screened_count(ctx.params.n_screen, n_candidates) == n_candidates ||
        !holds_every_row(task.rows, static_cast<size_t>(ctx.bins.n_rows)))
        return nullptr;
    if (ctx.root_totals.count.empty()) ctx.root_totals = feature_totals(ctx.X, ctx.p, task.rows);
    return &ctx.root_totals;
}

// Decides one node: its value, then a pair split, else a single-feature
// split, else a leaf.
bool split_histogram_node(GrowContext& ctx, Tree& nodes, int32_t index, NodeTask& task, NodeTask& left,
                          NodeTask& right) {
    const Params& params = ctx.params;
    const bool multi = ctx.multiclass;
    const std::vector<int32_t>& rows = task.rows;
    // A node that does not split: single-output leaves keep their value,
    // multiclass leaves get one value per class.
    auto leaf = [&] {
        if (multi) set_class_values(nodes[index], ctx, rows);
        return false;
    };

    // G is the sum of the node's gradients in list order from +0.0 (for
    // multiclass, of its contrasts), which screening needs as well.
    NodeGradients wg;
    if (!multi) {
        task_totals(ctx.g, ctx.h, task, wg.G, wg.H);
        nodes[index].value = node_value(wg.G, wg.H, params.reg_lambda, task);
    }
    if (stops_at(params, task)) return leaf();
    if (multi)
        multiclass_contrast(ctx, rows, wg);
    else
        wg.d = node_derivatives(ctx.g, ctx.h, rows);

    const std::vector<int32_t> candidates = get_feature_candidates(ctx.p, params.colsample, ctx.rng);
    const size_t n = rows.size(), m = candidates.size(), o = screened_count(params.n_screen, m);
    if (!multi) copy_derivatives(ctx.p, o, wg.d, wg.own_g, wg.own_h);
    const FeatureTotals* totals = every_row_totals(ctx, task, m);
    if (ctx.workspaces.empty()) ctx.workspaces.emplace_back();
    // Screening's copy of the candidates takes the buffer that holds the
    // root's screened columns and gives the node's search the columns of the
    // features it keeps: the buffer never exceeds the larger of the root's
    // columns and the candidates' values of three quarters of the rows. A
    // node whose parent had a copy of the same candidates finds its own
    // there, divided with the rows (divide_copy).
    CandidateCopy copy;
    double* copy_columns = nullptr;
    if (o < m && task.columns_ready) {
        copy.data = copy_columns = task.columns;
        copy.stride = task.column_stride;
        copy.features = candidates;
    } else if (!totals && copies_candidates(n, static_cast<size_t>(ctx.bins.n_rows), o, m, 3, 4)) {
        std::vector<double>& cols = ctx.workspaces[0].col_values;
        resize_scratch(cols, n * m);
        copy.to = copy_columns = cols.data();
    }
    const std::vector<int32_t> screened = screen_node(ctx.X, ctx.p, rows, wg.d, wg.G, params.n_screen, candidates,
                                                      totals, copy_columns ? &copy : nullptr);
    ColumnPlace at;
    std::vector<FCache> fcache = feature_cache(ctx, task, screened, copy, at);

    SplitCandidate split =
        eval_2d(fcache, ctx.bins.has_missing, wg.d, wg.G, wg.H, params, ctx.hist_bins, ctx.workspaces);
    if (!(split.gain > 1e-6 && split.kind != 0)) {
        split = single_feature_search(ctx, fcache, rows, wg);
        if (!(split.gain > 1e-6)) return leaf();
    }

    // Divide the rows by the routing rule prediction applies to the split,
    // reading the split features from the node's cached columns.
    const Node internal = split_node(split);
    // Single-output children take their derivative sums from the division
    // (multiclass nodes work on contrasts, not on g and h).
    const RowDerivatives* d = multi ? nullptr : &wg.d;
    const double* x1 = cached_column(fcache, split.feature);
    const bool divide_copy_too = copy.data && passes_copy_on(ctx, n, wg);
    const bool keep_columns = at.cols && keeps_columns(ctx, fcache.size());
    std::vector<uint8_t> sides(n);
    const size_t n_right =
        split.kind == 1
            ? single_sides(x1, internal.threshold, internal.nan_right, n, sides.data())
            : pair_sides(x1, cached_column(fcache, split.feature2), internal.weight, internal.weight2, internal.bias,
                         internal.nan_right, n, sides.data());
    const bool divided = divide_by_sides(task.rows, sides.data(), n_right, left, right, d);
    if (!divided) return leaf();
    // The columns are divided only for a child that will be searched.
    const bool searched = !stops_at(params, left) || !stops_at(params, right);
    if (divide_copy_too && searched) divide_copy(copy_columns, copy.stride, m, n, sides, wg, left, right);
    if (keep_columns && searched) keep_larger_side(at.cols, at.stride, fcache.size(), n, sides, left, right);

    credit_importances(ctx, split);
    const double value = nodes[index].value;
    nodes[index] = internal;
    nodes[index].value = value;
    monotone_bounds(ctx, split, task, wg, left, right);
    return true;
}

}  // namespace

void grow_histogram_tree(Tree& tree, std::vector<int32_t> rows, GrowContext& ctx, std::vector<int32_t>* leaf_of_row) {
    grow_tree(
        tree, std::move(rows),
        [&ctx](Tree& nodes, int32_t index, NodeTask& task, NodeTask& left, NodeTask& right) {
            return split_histogram_node(ctx, nodes, index, task, left, right);
        },
        leaf_of_row);
}

}  // namespace nimbrel
