// The boosting loop shared by fit and fit_more.
#include <algorithm>
#include <limits>

#include "model/booster.h"
#include "model/numeric.h"
#include "model/objectives.h"
#include "trees/hist_builder.h"

namespace nimbrel {

namespace {

// Adds learning_rate times the new tree's leaf output to the raw scores of
// rows [0, n) of X (row stride p).
void add_tree(const Tree& tree, const Directions& directions, const double* X, int32_t n, int32_t p, bool multi,
              int32_t n_classes, double lr, double* raw, bool allow_parallel) {
    const int64_t K = n_classes;
#pragma omp parallel for schedule(static) if (allow_parallel && n > 2000)
    for (int32_t i = 0; i < n; ++i) {
        const Node& leaf = tree[find_leaf(tree, X + static_cast<int64_t>(i) * p, directions)];
        if (!multi) {
            raw[i] += lr * leaf.value;
        } else if (K > 0 && static_cast<int64_t>(leaf.leaf_values.size()) == K) {
            for (int64_t c = 0; c < K; ++c) raw[i * K + c] += lr * leaf.leaf_values[c];
        }
    }
}

}  // namespace

void Booster::boost_rounds(const double* X, const double* y, int32_t n, int32_t p, const Bins& bins,
                           std::vector<double>& raw, int32_t n_rounds) {
    const bool multi = multiclass();
    const int64_t K = n_outputs();
    const bool validate = es_patience >= 1 && n_val >= 1;
    const double lr = params.learning_rate;

    std::vector<double> val_raw;
    if (validate) {
        if (!multi) {
            val_raw.assign(static_cast<size_t>(n_val), base_score);
        } else {
            val_raw.resize(static_cast<size_t>(n_val) * K);
            for (int64_t i = 0; i < n_val; ++i)
                for (int64_t c = 0; c < K; ++c) val_raw[i * K + c] = class_init[c];
        }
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

        add_tree(tree, directions, X, n, p, multi, n_classes, lr, raw.data(), true);
        trees.push_back(std::move(tree));

        if (validate) {
            add_tree(trees.back(), directions, X_val.data(), n_val, p, multi, n_classes, lr, val_raw.data(), false);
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
