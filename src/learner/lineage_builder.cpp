#include "learner/lineage_builder.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/numeric.h"
#include "learner/candidates.h"
#include "learner/pair_moments.h"
#include "learner/refine_threshold.h"

namespace nimbrel {

namespace {

// A candidate variable: a raw feature column or an ancestor direction, with
// its values over the node's rows. For a variable without NaN on the node the
// hessian-weighted moments over all rows are computed once and shared by
// every pair it takes part in.
struct Variable {
    int32_t feature = -1;                 // >= 0 for a raw feature
    const std::vector<double>* direction = nullptr;
    const double* values = nullptr;       // n values, row-list order
    bool has_nan = false;
    ColumnMoments moments;                // over all rows, when has_nan is false
};

// Best direction split of a node.
struct DirectionSplit {
    double gain = 0.0;
    double threshold = 0.0;
    std::vector<double> direction;        // unit direction over the features
};

// Projection z[k] = (x[k] * wx + y[k] * wy) / norm of every row, NaN when x[k]
// or y[k] is NaN. Writes the smallest and largest non-NaN z into zmin and
// zmax (+infinity and -infinity when there is none) and returns whether some
// z is NaN. Rows are taken two at a time with separate running minima and
// maxima, so the loop has no long dependency chain; minimum and maximum are
// exact, so the result can differ from a single running pass only in which
// of -0.0 and +0.0 is reported, and those compare equal.
bool project(const double* x, const double* y, double wx, double wy, double norm, size_t n, double* z,
             double& zmin, double& zmax) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo0 = inf, lo1 = inf, hi0 = -inf, hi1 = -inf;
    bool nan0 = false, nan1 = false;
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const double v0 = (x[k] * wx + y[k] * wy) / norm;
        const double v1 = (x[k + 1] * wx + y[k + 1] * wy) / norm;
        z[k] = v0;
        z[k + 1] = v1;
        nan0 |= v0 != v0;
        nan1 |= v1 != v1;
        lo0 = v0 < lo0 ? v0 : lo0;
        lo1 = v1 < lo1 ? v1 : lo1;
        hi0 = v0 > hi0 ? v0 : hi0;
        hi1 = v1 > hi1 ? v1 : hi1;
    }
    if (k < n) {
        const double v = (x[k] * wx + y[k] * wy) / norm;
        z[k] = v;
        nan0 |= v != v;
        lo0 = v < lo0 ? v : lo0;
        hi0 = v > hi0 ? v : hi0;
    }
    zmin = lo1 < lo0 ? lo1 : lo0;
    zmax = hi1 > hi0 ? hi1 : hi0;
    return nan0 || nan1;
}

// Searches every pair of candidate variables (features first, then lineage
// directions, pairs in lexicographic order) for the direction split of
// largest gain. best.gain stays 0.0 when no pair yields a split.
void find_direction_split(const double* X, int32_t p, const std::vector<int32_t>& rows,
                          const std::vector<double>& g, const std::vector<double>& h,
                          const std::vector<int32_t>& features, const Directions& lineage, double lambda, double G,
                          double H, int32_t hist_bins, Workspace& ws, DirectionSplit& best) {
    const size_t n = rows.size();
    const size_t nfeat = features.size();
    const size_t nlin = lineage.size();
    const size_t I = nfeat + nlin;
    if (I < 2) return;

    std::vector<double> gs(n), hs(n);
    for (size_t k = 0; k < n; ++k) {
        gs[k] = g[rows[k]];
        hs[k] = h[rows[k]];
    }

    // Raw columns of the node's rows, then the lineage projections (computed
    // once per node): one column of n values per candidate variable.
    std::vector<double> columns(n * I);
    for (size_t k = 0; k < n; ++k) {
        const double* x = X + static_cast<int64_t>(rows[k]) * p;
        for (size_t i = 0; i < nfeat; ++i) columns[i * n + k] = x[features[i]];
        for (size_t d = 0; d < nlin; ++d) {
            const std::vector<double>& dir = lineage[d];
            double s = 0.0;
            for (size_t m = 0; m < dir.size(); ++m)
                if (dir[m] != 0.0) s += dir[m] * x[m];
            columns[(nfeat + d) * n + k] = s;
        }
    }

    std::vector<Variable> vars(I);
    for (size_t i = 0; i < I; ++i) {
        Variable& v = vars[i];
        if (i < nfeat)
            v.feature = features[i];
        else
            v.direction = &lineage[i - nfeat];
        v.values = columns.data() + i * n;
        for (size_t k = 0; k < n && !v.has_nan; ++k) v.has_nan = std::isnan(v.values[k]);
        if (!v.has_nan) v.moments = column_moments(v.values, gs.data(), hs.data(), n);
    }
    // Totals over all rows, used by pairs of two variables without NaN.
    double sh_all, t_all;
    node_totals(gs.data(), hs.data(), n, sh_all, t_all);

    std::vector<double> z(n), w(static_cast<size_t>(p));
    std::vector<double> sxy(I);           // cross moments of the current first variable
    std::vector<size_t> clean;            // later variables without NaN
    std::vector<const double*> clean_values;
    for (size_t a = 0; a < I; ++a) {
        const double* xa = vars[a].values;
        if (!vars[a].has_nan) {
            clean.clear();
            clean_values.clear();
            for (size_t b = a + 1; b < I; ++b) {
                if (vars[b].has_nan) continue;
                clean.push_back(b);
                clean_values.push_back(vars[b].values);
            }
            const double* firsts[4] = {xa, xa, xa, xa};
            double out[4];
            for (size_t j = 0; j < clean.size(); j += 4) {
                const int count = static_cast<int>(std::min<size_t>(4, clean.size() - j));
                cross_moments(hs.data(), n, firsts, clean_values.data() + j, count, out);
                for (int q = 0; q < count; ++q) sxy[clean[j + static_cast<size_t>(q)]] = out[q];
            }
        }
        for (size_t b = a + 1; b < I; ++b) {
            const double* yb = vars[b].values;
            // Sums over the rows where neither value is NaN. Without NaN in
            // either variable that is every row, and the shared moments are
            // exactly these sums.
            const PairMoments mom =
                !vars[a].has_nan && !vars[b].has_nan
                    ? combine_moments(sh_all, t_all, vars[a].moments, vars[b].moments, sxy[b])
                    : masked_pair_moments(xa, yb, gs.data(), hs.data(), n);
            double wx, wy;
            if (!ridge_weights(mom, lambda, wx, wy)) continue;

            // Combined direction over the features: wy * unit(b) + wx * unit(a).
            double norm2 = 0.0;
            for (int32_t m = 0; m < p; ++m) {
                const double ub = vars[b].feature >= 0 ? (vars[b].feature == m ? 1.0 : 0.0) : (*vars[b].direction)[m];
                const double ua = vars[a].feature >= 0 ? (vars[a].feature == m ? 1.0 : 0.0) : (*vars[a].direction)[m];
                w[m] = wy * ub + wx * ua;
                norm2 += w[m] * w[m];
            }
            const double norm = std::sqrt(norm2);
            if (norm < 1e-12) continue;

            double zmin, zmax;
            const bool z_missing = project(xa, yb, wx, wy, norm, n, z.data(), zmin, zmax);
            double thr = 0.0, gain = 0.0;
            if (refine_threshold(z, gs.data(), hs.data(), lambda, G, H, zmin, zmax, thr, gain, z_missing, hist_bins,
                                 ws) &&
                gain > best.gain) {
                best.gain = gain;
                best.threshold = thr;
                best.direction.resize(static_cast<size_t>(p));
                for (int32_t m = 0; m < p; ++m) best.direction[m] = w[m] / norm;
            }
        }
    }
}

// Decides one node: its value, then the best direction split over the pairs
// of its candidate variables, else a leaf.
bool split_lineage_node(GrowContext& ctx, Tree& nodes, int32_t index, NodeTask& task, NodeTask& left,
                        NodeTask& right) {
    const Params& params = ctx.params;
    const int32_t p = ctx.p;
    double G, H;
    row_totals(ctx.g, ctx.h, task.rows, G, H);
    nodes[index].value = node_value(G, H, params.reg_lambda, task);
    if (stops_at(params, task)) return false;

    // The root pairs every feature; deeper nodes sample and screen them.
    std::vector<int32_t> features;
    if (task.depth == 0) {
        features.resize(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j) features[j] = j;
    } else {
        const std::vector<int32_t> candidates = get_feature_candidates(p, params.colsample, ctx.rng);
        features = screen(ctx.X, p, task.rows, ctx.g, params.n_screen, candidates);
    }

    if (ctx.workspaces.empty()) ctx.workspaces.emplace_back();
    DirectionSplit best;
    find_direction_split(ctx.X, p, task.rows, ctx.g, ctx.h, features, task.lineage, params.reg_lambda, G, H,
                         ctx.hist_bins, ctx.workspaces[0], best);
    if (!(best.gain > 1e-6)) return false;

    // Divide the rows by the routing rule prediction applies to the split (a
    // missing value under a nonzero weight goes right).
    divide_rows(
        task.rows,
        [&](size_t k) {
            const double* x = ctx.X + static_cast<int64_t>(task.rows[k]) * p;
            return direction_goes_right(best.direction, -best.threshold, 1, x);
        },
        left.rows, right.rows);
    if (left.rows.empty() || right.rows.empty()) return false;

    for (int32_t m = 0; m < p; ++m) {
        if (best.direction[m] != 0.0) {
            const double credit = std::fabs(best.direction[m]) * best.gain;
            ctx.gain_importance[m] += credit;
            ctx.coef_importance[m] += credit;
        }
    }
    ctx.directions.push_back(best.direction);
    Node& nd = nodes[index];
    nd.is_leaf = false;
    nd.dir_index = static_cast<int32_t>(ctx.directions.size()) - 1;
    nd.nan_right = 1;
    nd.gain = best.gain;
    nd.bias = -best.threshold;

    // The children's lineage: this node's, then its direction, keeping the
    // last max_lineage entries. No monotone constraint applies here, so the
    // children inherit the node's value bounds.
    Directions child_lineage = std::move(task.lineage);
    child_lineage.push_back(std::move(best.direction));
    const size_t keep = static_cast<size_t>(std::max(params.max_lineage, 0));
    if (child_lineage.size() > keep)
        child_lineage.erase(child_lineage.begin(), child_lineage.end() - static_cast<std::ptrdiff_t>(keep));
    left.lineage = child_lineage;
    right.lineage = std::move(child_lineage);
    left.lo = right.lo = task.lo;
    left.hi = right.hi = task.hi;
    return true;
}

}  // namespace

void grow_lineage_tree(Tree& tree, std::vector<int32_t> rows, GrowContext& ctx, std::vector<int32_t>* leaf_of_row) {
    grow_tree(
        tree, std::move(rows),
        [&ctx](Tree& nodes, int32_t index, NodeTask& task, NodeTask& left, NodeTask& right) {
            return split_lineage_node(ctx, nodes, index, task, left, right);
        },
        leaf_of_row);
}

}  // namespace nimbrel
