/*
 * Grows one tree by recursion over the training rows that reach each node. A node is appended as a
 * leaf with its value, then features are sampled and screened, and a pair split is sought before a
 * one-feature split over bins. If a split is good enough and leaves rows on both sides, the node
 * becomes internal, the importances grow and the two row sets are built in turn. The calls share
 * the node vector, the random generator, the importance accumulators and the workspaces, so their
 * order matters.
 */
#include "trees/hist_builder.h"

#include <cmath>

#include "model/numeric.h"
#include "trees/candidates.h"
#include "trees/pair_search.h"

namespace nimbrel {

namespace {

// Per-class Newton values of a multiclass leaf.
void set_class_values(Node& nd, const std::vector<double>& g, const std::vector<double>& h,
                      const std::vector<int32_t>& rows, int32_t n_classes, double lambda) {
    const int64_t K = n_classes;
    // The size must equal the class count, since add_leaf_output ignores a leaf whose leaf_values
    // has another length.
    nd.leaf_values.assign(static_cast<size_t>(std::max<int64_t>(K, 0)), 0.0);
    for (int64_t j = 0; j < K; ++j) {
        double sg = 0.0, sh = 0.0;
        for (int32_t r : rows) {
            sg += g[r * K + j];
            sh += h[r * K + j];
        }
        // Gradient sum -6 and hessian sum 2 with lambda 1 give 6 / 3 = 2. The lo and hi bounds are
        // not applied to class values.
        nd.leaf_values[j] = -sg / (sh + lambda);
    }
}

// A feature of -1 with gain 0 means that no boundary improved on the unsplit node.
struct SingleSplit {
    double gain = 0.0;
    int32_t feature = -1;
    double threshold = 0.0;
};

// Best threshold of one feature at a time over its occupied bins.
SingleSplit single_feature_search(std::vector<FCache>& fcache, const std::vector<int32_t>& rows, int32_t p,
                                  const std::vector<uint16_t>& bin_codes,
                                  const std::vector<std::vector<double>>& bin_values, const std::vector<double>& gs,
                                  const std::vector<double>& hs, double G, double H, double lambda, Workspace& ws) {
    const size_t n = rows.size();
    const size_t o = fcache.size();
    ws.col_codes.resize(n * o);
    uint16_t* codes = ws.col_codes.data();
    // The pointers are taken after the resize, which may move the buffer. Feature i's codes fill
    // positions i * n to i * n + n - 1, in the order of rows, so they line up with gs and hs.
    for (size_t i = 0; i < o; ++i) fcache[i].bin = codes + i * n;
    for (size_t k = 0; k < n; ++k) {
        const uint16_t* row = bin_codes.data() + static_cast<int64_t>(rows[k]) * p;
        for (size_t i = 0; i < o; ++i) codes[i * n + k] = row[fcache[i].feature];
    }
    const double parent = G * G / (H + lambda);
    SingleSplit best;
    for (size_t i = 0; i < o; ++i) {
        const int32_t f = fcache[i].feature;
        const std::vector<double>& bv = bin_values[f];
        const size_t B = bv.size();
        if (B <= 1) continue;
        ws.bin_g.assign(B, 0.0);
        ws.bin_h.assign(B, 0.0);
        const uint16_t* bin = fcache[i].bin;
        for (size_t k = 0; k < n; ++k) {
            ws.bin_g[bin[k]] += gs[k];
            ws.bin_h[bin[k]] += hs[k];
        }
        ws.occupied.clear();
        for (size_t b = 0; b < B; ++b)
            if (ws.bin_h[b] > 0.0) ws.occupied.push_back(static_cast<int32_t>(b));
        // A boundary needs an occupied bin on each side. Empty bins are left out because they
        // would only repeat the same division of rows.
        if (ws.occupied.size() < 2) continue;
        double GL = 0.0, HL = 0.0;
        // The scan stops before the last occupied bin, which always stays on the right. GL and HL
        // hold the sums up to and including bin b, and the right side follows by subtraction from
        // G and H.
        for (size_t e = 0; e + 1 < ws.occupied.size(); ++e) {
            const int32_t b = ws.occupied[e];
            GL += ws.bin_g[b];
            HL += ws.bin_h[b];
            if (HL > 1e-12 && H - HL > 1e-12) {
                // With G = 0, H = 4 and lambda = 1, a left side of GL = -2 and HL = 2 gains 4 / 3
                // + 4 / 3 - 0, about 2.67. The strict comparison below keeps the earlier candidate
                // on a tie.
                const double gain = GL * GL / (HL + lambda) + (G - GL) * (G - GL) / (H - HL + lambda) - parent;
                if (gain > best.gain) {
                    best.gain = gain;
                    best.feature = f;
                    // The threshold lies midway to the next occupied bin: values 1 and 3 around an
                    // empty bin give 2, and rows below 2 go left.
                    best.threshold = (bv[b] + bv[ws.occupied[e + 1]]) * 0.5;
                }
            }
        }
    }
    return best;
}

}  // namespace

int32_t build(Tree& nodes, const double* X, int32_t p, const std::vector<uint16_t>& bin_codes,
              const std::vector<std::vector<double>>& bin_values, const std::vector<bool>& has_missing,
              const std::vector<double>& g, const std::vector<double>& h, std::vector<int32_t> rows, int32_t depth,
              const Params& params, std::mt19937& rng, std::vector<double>& gain_importance,
              std::vector<double>& coef_importance, std::vector<double>& pair_importance, double lo, double hi,
              std::vector<Workspace>& workspaces, int32_t n_classes) {
    const bool multi = params.objective == 2;
    const double lambda = params.reg_lambda;
    const size_t n = rows.size();
    const int64_t K = n_classes;

    double G = 0.0, H = 0.0;
    if (!multi) {
        for (int32_t r : rows) {
            G += g[r];
            H += h[r];
        }
    }
    // The node is added before its children, so the first node of an empty tree gets index 0,
    // where find_leaf starts. Later code keeps the index rather than a reference, because
    // appending children may move the vector.
    const int32_t idx = static_cast<int32_t>(nodes.size());
    nodes.emplace_back();
    const bool stop = depth >= params.max_depth || static_cast<int64_t>(n) < params.min_samples;
    if (!multi) {
        // The value is set before the stop test, so a node that later finds no usable split is
        // already a complete leaf. With G = -6, H = 2 and lambda = 1 it is 2, or 1.5 when hi is
        // 1.5.
        nodes[idx].value = clamp_value(-G / (H + lambda), lo, hi);
        if (stop) return idx;
    } else {
        nodes[idx].value = 0.0;
        if (stop) {
            set_class_values(nodes[idx], g, h, rows, n_classes, lambda);
            return idx;
        }
    }

    // Working gradients: the row gradients, or for multiclass the contrast
    // between the classes pulling hardest in opposite directions.
    std::vector<double> gs(n), hs(n);
    std::vector<double> screen_grad;
    if (!multi) {
        for (size_t k = 0; k < n; ++k) {
            gs[k] = g[rows[k]];
            hs[k] = h[rows[k]];
        }
    } else {
        std::vector<double> T(static_cast<size_t>(std::max<int64_t>(K, 1)), 0.0);
        for (int64_t j = 0; j < K; ++j)
            for (int32_t r : rows) T[j] += g[r * K + j];
        // Class gradient sums of -3, 1 and 2 choose jmax = 2 and jmin = 0. Each row's working
        // gradient is then its class 2 gradient minus its class 0 gradient, and the two hessians
        // add up. Ties keep the lowest class.
        int64_t jmax = 0, jmin = 0;
        for (int64_t j = 1; j < K; ++j) {
            if (T[j] > T[jmax]) jmax = j;
            if (T[j] < T[jmin]) jmin = j;
        }
        int32_t max_row = -1;
        for (size_t k = 0; k < n; ++k) {
            const int64_t r = rows[k];
            gs[k] = g[r * K + jmax] - g[r * K + jmin];
            hs[k] = h[r * K + jmax] + h[r * K + jmin];
            G += gs[k];
            H += hs[k];
            if (rows[k] > max_row) max_row = rows[k];
        }
        // Screening takes gradients indexed by training row, like g, whereas gs is indexed by
        // position in rows. The contrast is therefore spread back to row numbers, up to the
        // largest one in this node.
        screen_grad.assign(static_cast<size_t>(max_row + 1), 0.0);
        for (size_t k = 0; k < n; ++k) screen_grad[rows[k]] = gs[k];
    }

    // The generator is shared with the recursive calls, so changing the order of draws or of the
    // children can change the tree a seed yields.
    const std::vector<int32_t> candidates = get_feature_candidates(p, params.colsample, rng);
    const std::vector<int32_t> screened = screen(X, p, rows, multi ? screen_grad : g, params.n_screen, candidates);
    const size_t o = screened.size();

    if (workspaces.empty()) workspaces.emplace_back();
    std::vector<FCache> fcache(o);
    {
        // The columns live in the shared first workspace and are overwritten by the children. That
        // works because this call has finished with fcache before it recurses.
        Workspace& ws0 = workspaces[0];
        ws0.col_values.resize(n * o);
        double* cols = ws0.col_values.data();
        for (size_t i = 0; i < o; ++i) {
            fcache[i].feature = screened[i];
            fcache[i].x = cols + i * n;
            fcache[i].bin = nullptr;
        }
        // Row by row, so each training row is read once from memory.
        for (size_t k = 0; k < n; ++k) {
            const double* x = X + static_cast<int64_t>(rows[k]) * p;
            for (size_t i = 0; i < o; ++i) cols[i * n + k] = x[screened[i]];
        }
    }

    Node split = eval_2d(fcache, has_missing, gs, hs, G, H, params, workspaces);
    // Written as a negation so that a NaN gain also leads to the one-feature search; the test on
    // s.gain below likewise turns NaN into a leaf.
    if (!(split.gain > 1e-6 && split.kind != 0)) {
        const SingleSplit s = single_feature_search(fcache, rows, p, bin_codes, bin_values, gs, hs, G, H, lambda,
                                                    workspaces[0]);
        if (!(s.gain > 1e-6)) {
            if (multi) set_class_values(nodes[idx], g, h, rows, n_classes, lambda);
            return idx;
        }
        split = Node();
        split.gain = s.gain;
        split.kind = 1;
        split.feature = s.feature;
        split.feature2 = -1;
        split.threshold = s.threshold;
        split.nan_right = 1;
    }

    // Divide the rows, keeping their order, by the routing rule prediction
    // applies (the split has no direction, and missing values go right).
    const Directions no_directions;
    std::vector<int32_t> left_rows, right_rows;
    left_rows.reserve(n);
    right_rows.reserve(n);
    for (int32_t r : rows)
        (goes_right(split, X + static_cast<int64_t>(r) * p, no_directions) ? right_rows : left_rows).push_back(r);
    // Rows are divided by their raw values, not their bin codes, so one side can come out empty.
    // The node then stays a leaf, and returning here keeps the importances untouched.
    if (left_rows.empty() || right_rows.empty()) {
        if (multi) set_class_values(nodes[idx], g, h, rows, n_classes, lambda);
        return idx;
    }

    const double gain = split.gain;
    const int32_t f1 = split.feature, f2 = split.feature2;
    const double w1 = split.weight, w2 = split.weight2;
    // A pair split with gain 10 and weights 0.6 and -0.8 adds 10 to both gain entries, 6 and 8 to
    // the coefficient entries, and 4.8 to the single pair cell at row f1, column f2.
    gain_importance[f1] += gain;
    if (split.kind == 1) {
        coef_importance[f1] += gain;
    } else {
        gain_importance[f2] += gain;
        coef_importance[f1] += gain * std::fabs(w1);
        coef_importance[f2] += gain * std::fabs(w2);
        pair_importance[static_cast<int64_t>(f1) * p + f2] += gain * std::fabs(w1) * std::fabs(w2);
    }

    {
        // This reference must not outlive the block, since the recursive calls append to nodes and
        // may invalidate it.
        Node& nd = nodes[idx];
        nd.is_leaf = false;
        nd.kind = split.kind;
        nd.feature = f1;
        nd.feature2 = split.kind == 1 ? -1 : f2;
        nd.threshold = split.kind == 1 ? split.threshold : 0.0;
        nd.weight = split.kind == 1 ? 0.0 : w1;
        nd.weight2 = split.kind == 1 ? 0.0 : w2;
        nd.bias = split.kind == 1 ? 0.0 : split.bias;
        nd.nan_right = 1;
        nd.gain = gain;
    }

    // Monotone bounds for the children.
    double left_lo = lo, left_hi = hi, right_lo = lo, right_hi = hi;
    if (!multi && !params.monotone.empty()) {
        const std::vector<int32_t>& mono = params.monotone;
        bool constrained = false, increasing = false;
        if (split.kind == 1) {
            if (mono[f1] != 0) {
                constrained = true;
                increasing = mono[f1] > 0;
            }
        } else if (mono[f1] != 0 && std::fabs(w1) > 1e-12) {
            constrained = true;
            // Rows with a larger weighted sum go right. With w1 = -0.5 and a positive constraint,
            // larger feature values lean left, so increasing is false and the left child gets the
            // higher range.
            increasing = (w1 > 0) == (mono[f1] > 0);
        } else if (mono[f2] != 0 && std::fabs(w2) > 1e-12) {
            constrained = true;
            increasing = (w2 > 0) == (mono[f2] > 0);
        }
        if (constrained) {
            double GL = 0.0, HL = 0.0;
            for (int32_t r : left_rows) {
                GL += g[r];
                HL += h[r];
            }
            // The midpoint of the two children's unclamped values separates their ranges. Values 1
            // on the left and 3 on the right give 2: when increasing, the left subtree stays at or
            // below 2 and the right at or above it. Clamping keeps mid inside the bounds inherited
            // from the ancestors.
            double mid = ((-(G - GL) / (H - HL + lambda)) + (-GL / (lambda + HL))) * 0.5;
            mid = clamp_value(mid, lo, hi);
            if (increasing) {
                left_hi = mid;
                right_lo = mid;
            } else {
                left_lo = mid;
                right_hi = mid;
            }
        }
    }

    // Releases this node's row list before descending, so that the lists of all ancestors are not
    // held at once.
    rows.clear();
    rows.shrink_to_fit();
    const int32_t l = build(nodes, X, p, bin_codes, bin_values, has_missing, g, h, std::move(left_rows), depth + 1,
                            params, rng, gain_importance, coef_importance, pair_importance, left_lo, left_hi,
                            workspaces, n_classes);
    const int32_t r = build(nodes, X, p, bin_codes, bin_values, has_missing, g, h, std::move(right_rows), depth + 1,
                            params, rng, gain_importance, coef_importance, pair_importance, right_lo, right_hi,
                            workspaces, n_classes);
    // The links are written through the index once both subtrees exist, as nodes may have been
    // reallocated meanwhile.
    nodes[idx].left = l;
    nodes[idx].right = r;
    return idx;
}

}  // namespace nimbrel
