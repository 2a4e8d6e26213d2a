// Binary logistic loss.
#include <cmath>

#include "objective/objective.h"
#include "objective/probability.h"
#include "parallel/parallel.h"

namespace nimbrel {

InitialScores Logistic::initial_scores(const TargetSummary& t) const {
    // The log-odds of the mean clamped to [1e-6, 0.999999]; the constants are
    // the odds of those two bounds.
    double odds;
    // A mean of 0 or 1 would give an infinite score; the bounds keep the start within about -13.8
    // and 13.8. In between, a mean of 0.75 gives odds of 3 and a score of about 1.1.
    if (t.mean < 1e-6)
        odds = 1.000001000001e-06;
    else if (t.mean > 0.999999)
        odds = 999998.9999712444;
    else
        odds = t.mean / (1.0 - t.mean);
    InitialScores s;
    s.base_score = std::log(odds);
    return s;
}

void Logistic::gradients(const double* y, int32_t n, const double* raw, double* g, double* h,
                         GradientScratch&) const {
    parallel::for_rows(n, parallel::team_size(n > parallel::kGradientRows), [=](int64_t i) {
        const double q = 1.0 / (1.0 + std::exp(-raw[i]));
        g[i] = q - y[i];
        // The hessian peaks at 0.25 for q = 0.5 and shrinks toward 0 as the score moves far to
        // either side.
        h[i] = (1.0 - q) * q;
    });
}

double Logistic::validation_loss(const double* raw, const double* y, int32_t n) const {
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double q = clamp_probability(1.0 / (1.0 + std::exp(-raw[i])));
        const double t = y[i];
        // Targets may be fractions, so both terms can count at once: t = 0.25 weighs log(q) by
        // 0.25 and log(1 - q) by 0.75.
        sum += -(t * std::log(q) + (1.0 - t) * std::log(1.0 - q));
    }
    return sum / static_cast<double>(std::max(1, n));
}

void Logistic::probabilities(const double* raw, int32_t n, double* out) const { logistic_columns(raw, n, out); }

}  // namespace nimbrel
