// The boosting loop shared by fit and fit_more.
#include <algorithm>
#include <limits>
#include <numeric>

#include "base/numeric.h"
#include "learner/hist_builder.h"
#include "learner/lineage_builder.h"
#include "model/booster.h"
#include "objective/objective.h"
#include "predict/scoring.h"

namespace nimbrel {

void Booster::boost_rounds(const double* X, const double* y, int32_t n, int32_t p, const Bins& bins,
                           std::vector<double>& raw, int32_t n_rounds, const RoundHook& hook) {
    const Objective objective = objective_for(params, n_classes);
    const Ensemble model = ensemble();
    const int64_t K = n_outputs();
    const bool validate = es_patience >= 1 && n_val >= 1;

    std::vector<double> val_raw;
    if (validate) {
        val_raw.resize(static_cast<size_t>(n_val) * K);
        init_raw(model, val_raw.data(), 0, n_val);
    }
    std::vector<double> grad(static_cast<size_t>(n) * K, 0.0), hess(static_cast<size_t>(n) * K, 0.0);
    GradientScratch scratch;
    std::vector<Workspace> workspaces;
    GrowContext grow{params, std::max(2, params.max_bins), X, p, bins, grad, hess, multiclass(), n_classes,
                     rng, gain_importance, coef_importance, pair_importance, directions, workspaces};

    double best_score = std::numeric_limits<double>::infinity();
    int32_t best_round = -1;
    int32_t stall = 0;
    const bool subsampling = params.subsample < 1.0;
    std::vector<int32_t> leaf_of_row(subsampling ? 0 : static_cast<size_t>(n));
    const int32_t s = subsampling ? std::max(1, trunc_to_int(static_cast<double>(n) * params.subsample)) : n;
    // Row sampling shuffles one order of all rows from round to round.
    std::vector<int32_t> row_order(subsampling ? static_cast<size_t>(n) : 0);
    std::iota(row_order.begin(), row_order.end(), 0);
    // The round's rows: all of them in order, or the head of the shuffled
    // order. Made afresh for each use rather than held beside the builder's
    // own copy.
    auto round_rows = [&] {
        std::vector<int32_t> rows;
        if (subsampling) {
            rows.assign(row_order.begin(), row_order.begin() + std::min(s, n));
        } else {
            rows.resize(static_cast<size_t>(n));
            std::iota(rows.begin(), rows.end(), 0);
        }
        return rows;
    };

    for (int32_t round = 0; round < n_rounds; ++round) {
        gradients(objective, y, n, raw.data(), grad.data(), hess.data(), scratch);
        scratch = GradientScratch();  // needed no more this round: kept out of the tree's memory
        if (!sample_weight.empty())
            scale_by_weights(sample_weight, n, multiclass(), static_cast<int32_t>(K), grad, hess);

        if (subsampling) std::shuffle(row_order.begin(), row_order.end(), rng);

        Tree tree;
        tree.reserve(256);
        // When the round has every row, the builder also tells each row's
        // leaf, so the raw scores need no second walk down the tree.
        std::vector<int32_t>* leaves = subsampling ? nullptr : &leaf_of_row;
        if (params.max_lineage < 1)
            grow_histogram_tree(tree, round_rows(), grow, leaves);
        else
            grow_lineage_tree(tree, round_rows(), grow, leaves);
        // The refit takes each row's leaf from the builder when it told them,
        // and works in the gradients' buffer: they are made afresh next round.
        if (leaves) {
            refit_leaves(objective, tree, directions, X, p, y, raw.data(),
                         RoundRows{nullptr, n, leaves->data(), grad.data()});
        } else {
            const std::vector<int32_t> rows = round_rows();
            refit_leaves(objective, tree, directions, X, p, y, raw.data(),
                         RoundRows{rows.data(), static_cast<int32_t>(rows.size()), nullptr, grad.data()});
        }

        if (leaves)
            add_tree_outputs(model, tree, leaf_of_row, raw.data());
        else
            add_tree_outputs(model, tree, X, n, p, raw.data(), true);
        // The model keeps the tree without the room reserved for growing it
        // (30 KB, against 3.7 KB for the 31 nodes of a depth-4 tree).
        tree.shrink_to_fit();
        trees.push_back(std::move(tree));

        if (!validate) {
            if (hook) hook(round, false, std::numeric_limits<double>::quiet_NaN());
            continue;
        }
        add_tree_outputs(model, trees.back(), X_val.data(), n_val, p, val_raw.data(), false);
        const double S = validation_loss(objective, val_raw.data(), y_val.data(), n_val);
        if (hook) hook(round, true, S);
        if (best_score - es_tol > S) {
            best_score = S;
            best_round = static_cast<int32_t>(trees.size()) - 1;
            stall = 0;
        } else if (++stall >= es_patience) {
            break;
        }
    }

    // Early stopping keeps the trees up to the best round.
    if (validate) {
        if (best_round >= 0 && static_cast<size_t>(best_round) + 1 < trees.size())
            trees.resize(static_cast<size_t>(best_round) + 1);
        best_iteration = static_cast<int32_t>(trees.size()) - 1;
    }
    // The prediction records of the trees the rounds added.
    routes = Routes(trees, directions);
}

}  // namespace nimbrel
