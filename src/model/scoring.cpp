// Scoring and inspection of a Booster: thin calls into predict/ and the
// objective.
#include <cmath>
#include <vector>

#include "model/booster.h"
#include "objective/objective.h"
#include "predict/explain.h"
#include "predict/scoring.h"

namespace nimbrel {

Ensemble Booster::ensemble() const {
    // The result carries the address of routes, so it must not be used after this Booster is gone.
    return Ensemble{trees, directions, params.learning_rate, multiclass(), n_outputs(), base_score, class_init,
                    &routes};
}

void Booster::accumulate_raw(const double* X, int32_t n, int32_t p, double* out) const {
    // The namespace qualifier is needed: inside the class the plain name finds the member function
    // instead.
    nimbrel::accumulate_raw(ensemble(), X, n, p, out);
}

void Booster::predict_raw(const double* X, int32_t n, int32_t p, double* out) const {
    accumulate_raw(X, n, p, out);
    // Clipping applies to single-output models with clip set; multiclass scores stay as
    // accumulated.
    if (multiclass() || params.clip == 0 || n < 1) return;
    for (int32_t i = 0; i < n; ++i) {
        const double v = out[i];
        // NaN fails both comparisons and passes through unchanged.
        out[i] = v < y_min ? y_min : (y_max < v ? y_max : v);
    }
}

void Booster::predict_proba(const double* X, int32_t n, int32_t p, double* out) const {
    // Checked before the size_t casts, which would turn a negative count into a huge allocation.
    if (n <= 0 || n_outputs() <= 0) return;
    std::vector<double> raw(static_cast<size_t>(n) * static_cast<size_t>(n_outputs()));
    // Takes the unclipped scores, so the clip setting has no effect on probabilities.
    accumulate_raw(X, n, p, raw.data());
    probabilities(objective_for(params, n_classes), raw.data(), n, out);
}

void Booster::explain(const double* X, int32_t n, int32_t p, double* out) const {
    // Neither base_score nor class_init is passed on, so the explanation is computed without the
    // starting scores.
    nimbrel::explain(trees, directions, params.learning_rate, X, n, p, out);
}

std::vector<double> Booster::feature_importances() const { return normalised(gain_importance); }

std::vector<double> Booster::coefficient_importances() const { return normalised(coef_importance); }

std::vector<double> Booster::interaction_importances() const {
    return interaction_matrix(pair_importance, n_features);
}

}  // namespace nimbrel
