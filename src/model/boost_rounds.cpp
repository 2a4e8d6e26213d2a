// The boosting loop shared by fit and fit_more.
#include <algorithm>
#include <limits>

#include "model/booster.h"
#include "model/numeric.h"
#include "model/objectives.h"
#include "parallel/parallel.h"
#include "trees/hist_builder.h"

namespace nimbrel {

namespace {

// Adds learning_rate times the new tree's leaf output to the raw scores of
// rows [0, n) of X (row stride p).
void add_tree(const Booster& b, const Tree& tree, const double* X, int32_t n, int32_t p, double* raw,
              bool allow_parallel) {
    const bool multi = b.multiclass();
    const int64_t K = b.n_outputs();
    const double lr = b.params.learning_rate;
    parallel::for_rows(n, parallel::team_size(allow_parallel && n > parallel::kScoreRows), [&](int64_t i) {
        add_leaf_output(tree[find_leaf(tree, X + i * p, b.directions)], multi, K, lr, raw + i * K);
    });
}

}  // namespace

void Booster::boost_rounds(const double* X, const double* y, int32_t n, int32_t p, const Bins& bins,
                           std::vector<double>& raw, int32_t n_rounds) {
    const bool multi = multiclass();
    const int64_t K = n_outputs();
    const bool validate = es_patience >= 1 && n_val >= 1;

    std::vector<double> val_raw;
    if (validate) {
        val_raw.resize(static_cast<size_t>(n_val) * K);
        init_raw(val_raw.data(), 0, n_val);
    }
    std::vector<double> grad(static_cast<size_t>(n) * K, 0.0), hess(static_cast<size_t>(n) * K, 0.0);
    std::vector<double> abs_residuals;
    const bool regression = params.objective != 0 && !multi;
    if (regression && params.loss == 1) abs_residuals.resize(static_cast<size_t>(n));
    std::vector<int32_t> row_order(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) row_order[i] = i;
    std::vector<Workspace> workspaces;

    double best_score = std::numeric_limits<double>::infinity();
    int32_t best_round = -1;
    int32_t stall = 0;
    const bool subsampling = params.subsample < 1.0;
    const int32_t s = subsampling
                          ? std::max(1, trunc_to_int(static_cast<double>(n) * params.subsample))
                          : n;

    for (int32_t round = 0; round < n_rounds; ++round) {
        compute_gradients(params, n_classes, y, n, raw, grad, hess, abs_residuals);
        if (!sample_weight.empty()) scale_by_weights(sample_weight, n, multi, static_cast<int32_t>(K), grad, hess);

        std::vector<int32_t> rows;
        if (subsampling) {
            std::shuffle(row_order.begin(), row_order.end(), rng);
            rows.assign(row_order.begin(), row_order.begin() + std::min(s, n));
        } else {
            rows = row_order;
        }

        Tree tree;
        tree.reserve(256);
        if (params.max_lineage < 1) {
            build(tree, X, p, bins.bin_codes, bins.bin_values, bins.has_missing, grad, hess, rows, 0, params, rng,
                  gain_importance, coef_importance, pair_importance, -std::numeric_limits<double>::infinity(),
                  std::numeric_limits<double>::infinity(), workspaces, n_classes);
        } else {
            build_lob(tree, X, p, grad, hess, rows, Directions(), 0, -std::numeric_limits<double>::infinity(),
                      std::numeric_limits<double>::infinity());
        }

        if (regression && params.loss == 2) quantile_refit(tree, directions, X, p, y, raw, rows, params.alpha);

        add_tree(*this, tree, X, n, p, raw.data(), true);
        trees.push_back(std::move(tree));

        if (validate) {
            add_tree(*this, trees.back(), X_val.data(), n_val, p, val_raw.data(), false);
            const double S = validation_loss(params, n_classes, val_raw, y_val, n_val);
            if (best_score - es_tol > S) {
                best_score = S;
                best_round = static_cast<int32_t>(trees.size()) - 1;
                stall = 0;
            } else if (++stall >= es_patience) {
                break;
            }
        }
    }

    if (validate) {
        if (best_round >= 0 && static_cast<size_t>(best_round) + 1 < trees.size())
            trees.resize(static_cast<size_t>(best_round) + 1);
        best_iteration = static_cast<int32_t>(trees.size()) - 1;
    }
}

}  // namespace nimbrel
