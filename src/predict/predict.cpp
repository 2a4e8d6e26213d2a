// Raw scores with optional clipping, and logistic / softmax probabilities.
#include <cmath>
#include <vector>

#include "model/booster.h"
#include "model/numeric.h"
#include "parallel/parallel.h"

namespace nimbrel {

void Booster::predict_raw(const double* X, int32_t n, int32_t p, double* out) const {
    accumulate_raw(X, n, p, out);
    // Multiclass output holds several scores per row, so out[i] would not be row i's score there;
    // it stays unclipped.
    if (multiclass() || params.clip == 0 || n < 1) return;
    for (int32_t i = 0; i < n; ++i) {
        const double v = out[i];
        // With bounds 0 and 10, a score of 12 becomes 10. A NaN fails both comparisons and stays
        // NaN.
        out[i] = v < y_min ? y_min : (y_max < v ? y_max : v);
    }
}

void Booster::predict_proba(const double* X, int32_t n, int32_t p, double* out) const {
    if (n <= 0) return;
    if (!multiclass()) {
        std::vector<double> raw(static_cast<size_t>(n));
        accumulate_raw(X, n, p, raw.data());
        parallel::for_rows(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t i) {
            // A raw score of 0 gives 1 / (1 + 1) = 0.5. Each row gets two columns, the complement
            // first.
            const double s = 1.0 / (std::exp(-raw[i]) + 1.0);
            out[2 * i] = 1.0 - s;
            out[2 * i + 1] = s;
        });
        return;
    }
    const int64_t K = n_classes;
    if (K <= 0) return;
    std::vector<double> raw(static_cast<size_t>(n) * static_cast<size_t>(K));
    accumulate_raw(X, n, p, raw.data());
    parallel::for_rows(n, parallel::team_size(n * K > parallel::kClassRowUnits), [&](int64_t i) {
        const double* r = raw.data() + i * K;
        double* o = out + i * K;
        // Subtracting the largest score keeps finite exponents at or below 0, so exp cannot
        // overflow: scores 1000 and 1000 give 1 / 2 each.
        const double m = row_max(r, K);
        double S = 0.0;
        for (int64_t k = 0; k < K; ++k) S = std::exp(r[k] - m) + S;
        for (int64_t k = 0; k < K; ++k) o[k] = std::exp(r[k] - m) / S;
    });
}

}  // namespace nimbrel
