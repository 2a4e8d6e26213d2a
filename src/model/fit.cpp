// Training entry points: fit from scratch and fit_more on a trained model.
#include <algorithm>
#include <cmath>

#include "binning/bins.h"
#include "model/booster.h"
#include "objective/objective.h"
#include "predict/scoring.h"

namespace nimbrel {

namespace {

// Room reserved for trees up front; beyond it the vector grows as usual, so a
// huge round count never allocates before any tree exists.
constexpr int64_t kMaxTreeReserve = 1 << 16;

void reserve_trees(std::vector<Tree>& trees, int64_t count) {
    trees.reserve(static_cast<size_t>(std::clamp<int64_t>(count, 0, kMaxTreeReserve)));
}

// Bins of the training matrix for the histogram builder; the lineage builder
// works on raw values alone and needs none.
Bins training_bins(const Params& params, const double* X, int32_t n, int32_t p) {
    if (params.max_lineage >= 1) return Bins();
    return precompute_bins(X, n, p, params.max_bins, params.categorical, /*codes=*/false);
}

void store_weights(std::vector<double>& member, const double* w, int64_t n_w, int32_t n) {
    if (n_w == n) member.assign(w, w + n);
    else member.clear();
}

}  // namespace

void Booster::fit(const double* X, int32_t n, int32_t p, const double* y, const double* weights, int64_t n_weights,
                  const double* X_val_in, int64_t n_X_val, const double* y_val_in, int64_t n_y_val,
                  int32_t patience, double tol, const RoundHook& hook) {
    // Train a fresh model and take it over only once training has finished.
    // fit sets every member but two, which carry over: class_init (untouched
    // by a fit that is not multiclass) and es_tol (kept without validation).
    Booster next(params);
    next.class_init = class_init;
    next.es_tol = es_tol;
    next.fit_from_scratch(X, n, p, y, weights, n_weights, X_val_in, n_X_val, y_val_in, n_y_val, patience, tol, hook);
    *this = std::move(next);
}

void Booster::fit_from_scratch(const double* X, int32_t n, int32_t p, const double* y, const double* weights,
                               int64_t n_weights, const double* X_val_in, int64_t n_X_val, const double* y_val_in,
                               int64_t n_y_val, int32_t patience, double tol, const RoundHook& hook) {
    store_weights(sample_weight, weights, n_weights, n);
    n_val = static_cast<int32_t>(n_y_val);
    if (n_val >= 1) {
        X_val.assign(X_val_in, X_val_in + n_X_val);
        y_val.assign(y_val_in, y_val_in + n_val);
        es_patience = patience;
        es_tol = tol;
    } else {
        X_val.clear();
        y_val.clear();
        es_patience = 0;
    }
    best_iteration = -1;

    const Bins bins = training_bins(params, X, n, p);

    // Target range and mean, summed in row order.
    y_min = 0.0;
    y_max = 0.0;
    if (n > 0) {
        y_min = y[0];
        y_max = y[0];
        for (int32_t i = 1; i < n; ++i) {
            if (y[i] < y_min) y_min = y[i];
            if (y[i] > y_max) y_max = y[i];
        }
    }
    double mean = 0.0;
    if (!sample_weight.empty()) {
        double swy = 0.0, sw = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            swy += sample_weight[i] * y[i];
            sw += sample_weight[i];
        }
        mean = sw > 0.0 ? swy / sw : swy;
    } else if (n > 0) {
        double sy = 0.0;
        for (int32_t i = 0; i < n; ++i) sy += y[i];
        mean = sy / n;
    }

    const InitialScores start =
        initial_scores(objective_for(params, n_classes), TargetSummary{y, n, sample_weight, mean, y_max});
    base_score = start.base_score;
    n_classes = start.n_classes;
    if (start.sets_class_init) class_init = start.class_init;
    std::vector<double> raw(static_cast<size_t>(n) * static_cast<size_t>(n_outputs()));
    init_raw(ensemble(), raw.data(), 0, n);

    trees.clear();
    reserve_trees(trees, params.n_estimators);
    n_features = p;
    gain_importance.assign(static_cast<size_t>(p), 0.0);
    coef_importance.assign(static_cast<size_t>(p), 0.0);
    pair_importance.assign(static_cast<size_t>(p) * static_cast<size_t>(p), 0.0);
    directions.clear();
    rng.seed(params.seed);

    boost_rounds(X, y, n, p, bins, raw, params.n_estimators, hook);
}

void Booster::fit_more(const double* X, int32_t n, int32_t p, const double* y, int32_t extra, const double* weights,
                       int64_t n_weights, const RoundHook& hook) {
    if (extra < 1 || trees.empty()) return;
    // Continue a copy of the model and take it over only once training has
    // finished. The stored validation set plays no part in fit_more, so it
    // is handed over at the end instead of being copied.
    Booster next = copy_without_validation();
    next.continue_training(X, n, p, y, extra, weights, n_weights, hook);
    next.X_val.swap(X_val);
    next.y_val.swap(y_val);
    *this = std::move(next);
}

Booster Booster::copy_without_validation() {
    struct SetAside {
        Booster& b;
        std::vector<double> X_val, y_val;
        explicit SetAside(Booster& owner) : b(owner) {
            X_val.swap(b.X_val);
            y_val.swap(b.y_val);
        }
        ~SetAside() {
            X_val.swap(b.X_val);
            y_val.swap(b.y_val);
        }
    } aside(*this);
    return Booster(*this);
}

void Booster::continue_training(const double* X, int32_t n, int32_t p, const double* y, int32_t extra,
                                const double* weights, int64_t n_weights, const RoundHook& hook) {
    store_weights(sample_weight, weights, n_weights, n);
    n_val = 0;
    es_patience = 0;
    const Bins bins = training_bins(params, X, n, p);
    std::vector<double> raw(static_cast<size_t>(n) * static_cast<size_t>(std::max(n_outputs(), 0)));
    accumulate_raw(X, n, p, raw.data());
    const size_t pp = static_cast<size_t>(p);
    if (gain_importance.size() != pp) gain_importance.assign(pp, 0.0);
    // A model loaded from bytes may carry importance vectors of another
    // length; the builders index them by feature, so they must match p.
    if (coef_importance.size() != pp) coef_importance.assign(pp, 0.0);
    if (pair_importance.size() != pp * pp) pair_importance.assign(pp * pp, 0.0);
    reserve_trees(trees, static_cast<int64_t>(trees.size()) + extra);
    boost_rounds(X, y, n, p, bins, raw, extra, hook);
}

}  // namespace nimbrel
