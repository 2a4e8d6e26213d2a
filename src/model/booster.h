// The model: parameters, trained state and the state only training needs.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "binning/bins.h"
#include "params/params.h"
#include "predict/scoring.h"
#include "tree/node.h"

namespace nimbrel {

// Called on the calling thread after every boosting round with the round's
// index within the call and, when early stopping is active, the round's
// validation loss (has_loss false and loss NaN otherwise). It may throw to
// end training; it cannot change the model.
using RoundHook = std::function<void(int32_t round, bool has_loss, double loss)>;

class Booster {
public:
    Params params;

    std::vector<Tree> trees;
    double base_score = 0.0;
    double y_min = 0.0;
    double y_max = 0.0;
    int32_t n_features = 0;
    int32_t n_classes = 1;
    std::vector<double> class_init;
    std::vector<double> gain_importance;
    std::vector<double> coef_importance;
    std::vector<double> pair_importance;
    Directions directions;
    // The trees and directions packed for prediction. Made again wherever
    // they change: at the end of training and when a model is read from
    // bytes.
    Routes routes;
    std::vector<double> sample_weight;
    std::vector<double> X_val;
    std::vector<double> y_val;
    int32_t n_val = 0;
    int32_t es_patience = 0;
    double es_tol = 0.0001;
    int32_t best_iteration = -1;
    std::mt19937 rng;  // default seed 5489

    explicit Booster(Params p) : params(std::move(p)) {}

    // Training (see fit.cpp and boost_rounds.cpp).
    // fit and fit_more either complete or, when anything throws (an
    // allocation failure, the round hook), leave the model exactly as it was.
    void fit(const double* X, int32_t n, int32_t p, const double* y,
             const double* weights, int64_t n_weights,
             const double* X_val_in, int64_t n_X_val,
             const double* y_val_in, int64_t n_y_val,
             int32_t patience, double tol, const RoundHook& hook = RoundHook());
    void fit_more(const double* X, int32_t n, int32_t p, const double* y, int32_t extra,
                  const double* weights, int64_t n_weights, const RoundHook& hook = RoundHook());
    void boost_rounds(const double* X, const double* y, int32_t n, int32_t p, const Bins& bins,
                      std::vector<double>& raw, int32_t n_rounds, const RoundHook& hook = RoundHook());

private:
    void fit_from_scratch(const double* X, int32_t n, int32_t p, const double* y, const double* weights,
                          int64_t n_weights, const double* X_val_in, int64_t n_X_val, const double* y_val_in,
                          int64_t n_y_val, int32_t patience, double tol, const RoundHook& hook);
    void continue_training(const double* X, int32_t n, int32_t p, const double* y, int32_t extra,
                           const double* weights, int64_t n_weights, const RoundHook& hook);
    // A copy of the model with empty X_val and y_val (the copy made, this
    // object keeps its own).
    Booster copy_without_validation();

public:
    // Scoring and inspection.
    bool multiclass() const { return params.objective == 2; }
    int32_t n_outputs() const { return multiclass() ? n_classes : 1; }
    // The trees and initial scores, viewed for scoring.
    Ensemble ensemble() const;
    void accumulate_raw(const double* X, int32_t n, int32_t p, double* out) const;
    void predict_raw(const double* X, int32_t n, int32_t p, double* out) const;
    void predict_proba(const double* X, int32_t n, int32_t p, double* out) const;
    void explain(const double* X, int32_t n, int32_t p, double* out) const;
    std::vector<double> feature_importances() const;
    std::vector<double> coefficient_importances() const;
    std::vector<double> interaction_importances() const;
    int32_t n_trees() const { return static_cast<int32_t>(trees.size()); }

    // Model bytes.
    std::string serialize() const;
    void deserialize(const char* data, size_t len);
};

}  // namespace nimbrel
