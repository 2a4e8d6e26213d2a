// Oblique lineage tree builder: every split is a threshold on a unit
// direction over the features, fitted on a pair of candidate variables drawn
// from the raw features and the directions chosen by the node's ancestors.
#include <cmath>
#include <limits>

#include "model/booster.h"
#include "model/numeric.h"
#include "trees/candidates.h"
#include "trees/refine_threshold.h"

namespace nimbrel {

namespace {

// A candidate variable: a raw feature column or an ancestor direction, with
// its values over the node's rows.
struct Variable {
    // Position of a raw column, or -1 when the variable is an ancestor direction, in which case
    // the pointer below is set.
    int32_t feature = -1;                 // >= 0 for a raw feature
    const std::vector<double>* direction = nullptr;
    const double* values = nullptr;       // n values, row-list order
    size_t stride = 1;                    // distance between consecutive values
};

inline double value_at(const Variable& v, size_t k) { return v.values[k * v.stride]; }

}  // namespace

// Grows the subtree for rows and returns its root's index in nodes. X holds p values per row, g
// and h use the same row numbers, and each lineage direction needs p coefficients.
int32_t Booster::build_lob(Tree& nodes, const double* X, int32_t p, const std::vector<double>& g,
                           const std::vector<double>& h, std::vector<int32_t> rows, Directions lineage,
                           int32_t depth, double lo, double hi) {
    const double lambda = params.reg_lambda;
    const size_t n = rows.size();

    double G = 0.0, H = 0.0;
    for (int32_t r : rows) {
        G += g[r];
        H += h[r];
    }
    // Kept as an index because the recursive calls append to nodes. The value is set first, so
    // every early return below leaves the node with one: G = -6, H = 4 and lambda = 2 give 6 / 6 =
    // 1, clamped to lo and hi.
    const int32_t idx = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    nodes[idx].value = clamp_value(-G / (H + lambda), lo, hi);
    if (depth >= params.max_depth || static_cast<int64_t>(n) < params.min_samples) return idx;

    std::vector<double> gs(n), hs(n);
    for (size_t k = 0; k < n; ++k) {
        gs[k] = g[rows[k]];
        hs[k] = h[rows[k]];
    }

    std::vector<int32_t> features;
    if (depth == 0) {
        features.resize(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j) features[j] = j;
    } else {
        const std::vector<int32_t> candidates = get_feature_candidates(p, params.colsample, rng);
        features = screen(X, p, rows, g, params.n_screen, candidates);
    }

    // Raw columns of the node's rows, then the lineage projections (computed
    // once per node).
    const size_t nfeat = features.size();
    const size_t nlin = lineage.size();
    std::vector<double> columns(n * (nfeat + nlin));
    for (size_t i = 0; i < nfeat; ++i) {
        double* col = columns.data() + i * n;
        for (size_t k = 0; k < n; ++k) col[k] = X[static_cast<int64_t>(rows[k]) * p + features[i]];
    }
    for (size_t d = 0; d < nlin; ++d) {
        const std::vector<double>& dir = lineage[d];
        double* col = columns.data() + (nfeat + d) * n;
        for (size_t k = 0; k < n; ++k) {
            const double* x = X + static_cast<int64_t>(rows[k]) * p;
            double s = 0.0;
            // Zero coefficients are skipped because 0 times NaN is NaN: a missing value in a
            // feature the direction does not use must not make the projection missing.
            for (size_t m = 0; m < dir.size(); ++m)
                if (dir[m] != 0.0) s += dir[m] * x[m];
            col[k] = s;
        }
    }
    std::vector<Variable> vars(nfeat + nlin);
    for (size_t i = 0; i < nfeat; ++i) {
        vars[i].feature = features[i];
        vars[i].values = columns.data() + i * n;
    }
    for (size_t d = 0; d < nlin; ++d) {
        vars[nfeat + d].direction = &lineage[d];
        vars[nfeat + d].values = columns.data() + (nfeat + d) * n;
    }

    const size_t I = vars.size();
    Workspace ws;
    std::vector<double> z(n), w(static_cast<size_t>(p));
    double best_gain = 0.0, best_thr = 0.0;
    std::vector<double> best_dir, best_z;
    for (size_t a = 0; a < I; ++a) {
        for (size_t b = a + 1; b < I; ++b) {
            const double* xa = vars[a].values;
            const double* yb = vars[b].values;
            double Sh = 0.0, T = 0.0, Sx = 0.0, Sy = 0.0, Sxx = 0.0, Syy = 0.0, Sxy = 0.0, Tx = 0.0, Ty = 0.0;
            for (size_t k = 0; k < n; ++k) {
                const double x = xa[k], y = yb[k];
                if (std::isnan(x) || std::isnan(y)) continue;
                const double gg = gs[k], hh = hs[k];
                Sh += hh;
                T -= gg;
                Sx += hh * x;
                Sy += hh * y;
                Sxx += hh * x * x;
                Syy += hh * y * y;
                Sxy += hh * x * y;
                Tx -= gg * x;
                Ty -= gg * y;
            }
            if (Sh < 1e-12) continue;
            // Centring removes the intercept, and lambda on the diagonal keeps duplicate columns
            // solvable: with a centred sum of 3 everywhere and lambda = 1, det is 4 * 4 - 3 * 3 =
            // 7, while lambda = 0 gives 0 and the pair is skipped.
            const double Cxx = Sxx - Sx * Sx / Sh + lambda;
            const double Cxy = Sxy - Sx * Sy / Sh;
            const double Cyy = Syy - Sy * Sy / Sh + lambda;
            const double det = Cxx * Cyy - Cxy * Cxy;
            if (std::fabs(det) < 1e-12) continue;
            const double Rx = Tx - Sx * T / Sh;
            const double Ry = Ty - Sy * T / Sh;
            const double wx = (Cyy * Rx - Cxy * Ry) / det;
            const double wy = (Cxx * Ry - Cxy * Rx) / det;

            // Combined direction over the features: wy * unit(b) + wx * unit(a).
            double norm2 = 0.0;
            // The norm is taken over the features because the two variables can overlap. For a =
            // feature 0, b = (0.6, 0.8) and both weights 1, w is (1.6, 0.8) with norm 1.79, not
            // the 1.41 that the weights alone would give.
            for (int32_t m = 0; m < p; ++m) {
                const double ub = vars[b].feature >= 0 ? (vars[b].feature == m ? 1.0 : 0.0) : (*vars[b].direction)[m];
                const double ua = vars[a].feature >= 0 ? (vars[a].feature == m ? 1.0 : 0.0) : (*vars[a].direction)[m];
                w[m] = wy * ub + wx * ua;
                norm2 += w[m] * w[m];
            }
            const double norm = std::sqrt(norm2);
            if (norm < 1e-12) continue;

            double zmin = std::numeric_limits<double>::infinity();
            double zmax = -std::numeric_limits<double>::infinity();
            bool z_missing = false;
            for (size_t k = 0; k < n; ++k) {
                const double x = xa[k], y = yb[k];
                if (std::isnan(x) || std::isnan(y)) {
                    z[k] = std::numeric_limits<double>::quiet_NaN();
                    z_missing = true;
                    continue;
                }
                // Each column already holds its variable's projection, so this equals the dot
                // product of w / norm with the row, at a cost that does not depend on p.
                const double v = (x * wx + y * wy) / norm;
                z[k] = v;
                if (std::isnan(v)) {
                    z_missing = true;
                    continue;
                }
                if (v < zmin) zmin = v;
                if (v > zmax) zmax = v;
            }
            double thr = 0.0, gain = 0.0;
            if (refine_threshold(z, gs.data(), hs.data(), lambda, G, H, zmin, zmax, thr, gain, z_missing, ws) &&
                gain > best_gain) {
                best_gain = gain;
                best_thr = thr;
                best_dir.resize(static_cast<size_t>(p));
                for (int32_t m = 0; m < p; ++m) best_dir[m] = w[m] / norm;
                best_z = z;
            }
        }
    }
    if (!(best_gain > 1e-6)) return idx;

    std::vector<int32_t> left_rows, right_rows;
    left_rows.reserve(n);
    right_rows.reserve(n);
    for (size_t k = 0; k < n; ++k) {
        // NaN projections go right, in agreement with nan_right below, and so does a value equal
        // to the threshold.
        const double v = best_z[k];
        (!std::isnan(v) && v < best_thr ? left_rows : right_rows).push_back(rows[k]);
    }
    // Checked before importance and directions change, so an abandoned split leaves no trace in
    // them.
    if (left_rows.empty() || right_rows.empty()) return idx;

    for (int32_t m = 0; m < p; ++m) {
        if (best_dir[m] != 0.0) {
            // A direction of (0.6, -0.8) with gain 10 credits 6 and 8, so the credits of one split
            // can add up to more than its gain.
            const double credit = std::fabs(best_dir[m]) * best_gain;
            gain_importance[m] += credit;
            coef_importance[m] += credit;
        }
    }
    directions.push_back(best_dir);
    {
        // The reference is confined to this block, since the recursion below may grow nodes and
        // invalidate it. The negated threshold turns projection < threshold into projection + bias
        // < 0.
        Node& nd = nodes[idx];
        nd.is_leaf = false;
        nd.dir_index = static_cast<int32_t>(directions.size()) - 1;
        nd.nan_right = 1;
        nd.gain = best_gain;
        nd.bias = -best_thr;
    }

    Directions child_lineage = std::move(lineage);
    child_lineage.push_back(std::move(best_dir));
    // The newest directions are the ones passed down: with max_lineage = 2 and three entries, the
    // oldest is erased. A limit of zero or less empties the lineage, leaving the children with raw
    // features only.
    const size_t keep = static_cast<size_t>(std::max(params.max_lineage, 0));
    if (child_lineage.size() > keep)
        child_lineage.erase(child_lineage.begin(), child_lineage.end() - static_cast<std::ptrdiff_t>(keep));

    rows.clear();
    rows.shrink_to_fit();
    // Left is built first, which fixes the order of nodes, of directions and of draws from rng. It
    // copies the lineage because the right child still needs it.
    const int32_t l = build_lob(nodes, X, p, g, h, std::move(left_rows), child_lineage, depth + 1, lo, hi);
    const int32_t r = build_lob(nodes, X, p, g, h, std::move(right_rows), std::move(child_lineage), depth + 1, lo, hi);
    nodes[idx].left = l;
    nodes[idx].right = r;
    return idx;
}

}  // namespace nimbrel
