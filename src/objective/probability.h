// Probability helpers shared by the objectives.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "parallel/parallel.h"

namespace nimbrel {

// Probability kept inside [1e-12, 0.999999999999] for the log losses.
inline double clamp_probability(double q) {
    if (q < 1e-12) return 1e-12;
    return std::min(q, 0.999999999999);
}

// Two columns (1 - s, s) with s the logistic of each raw score: the
// probabilities of every single-output model.
inline void logistic_columns(const double* raw, int32_t n, double* out) {
    parallel::for_rows(n, parallel::team_size(n > parallel::kScoreRows), [=](int64_t i) {
        const double s = 1.0 / (std::exp(-raw[i]) + 1.0);
        out[2 * i] = 1.0 - s;
        out[2 * i + 1] = s;
    });
}

// Mean squared error of the raw scores: the validation loss of regression.
inline double mean_squared_error(const double* raw, const double* y, int32_t n) {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double d = raw[i] - y[i];
        sum += d * d;
    }
    return sum / static_cast<double>(std::max(1, n));
}

}  // namespace nimbrel
