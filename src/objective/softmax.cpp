// Softmax over K classes.
#include <cmath>

#include "base/numeric.h"
#include "objective/objective.h"
#include "objective/probability.h"
#include "parallel/parallel.h"

namespace nimbrel {

int32_t class_label(double y) {
    // The cast truncates toward zero, so 2.9 gives 2 and -0.5 gives 0. NaN fails both comparisons
    // and gives -1, as do values whose cast would not fit in 32 bits.
    if (y > -2147483649.0 && y < 2147483648.0) return static_cast<int32_t>(y);
    return -1;
}

InitialScores Softmax::initial_scores(const TargetSummary& t) const {
    // Log priors of the classes, counted (or weighed) in row order, with a
    // small pseudo-count; labels outside the classes count nowhere.
    InitialScores s;
    // Classes run from 0 to the largest label: y_max = 2 gives K = 3 even when no row has label 1.
    const int32_t K = class_label(t.y_max) + 1;
    s.n_classes = K;
    s.sets_class_init = true;
    s.class_init.assign(static_cast<size_t>(K), 0.0);
    std::vector<double> count(static_cast<size_t>(K), 0.0);
    for (int32_t i = 0; i < t.n; ++i) {
        const int32_t c = class_label(t.y[i]);
        if (c < 0 || c >= K) continue;
        count[c] += t.weights.empty() ? 1.0 : t.weights[i];
    }
    double total = 0.0;
    for (int32_t c = 0; c < K; ++c) total += count[c];
    // The pseudo-count keeps the log finite for a class without rows. Counts 3 and 1 give
    // log(3.001 / 4.002), about -0.288, for class 0.
    for (int32_t c = 0; c < K; ++c) s.class_init[c] = std::log((count[c] + 0.001) / (K * 0.001 + total));
    return s;
}

void Softmax::gradients(const double* y, int32_t n, const double* raw, double* g, double* h,
                        GradientScratch&) const {
    const int64_t K = this->K;
    parallel::for_rows(n, parallel::team_size(n * K > parallel::kClassRowUnits), [=](int64_t i) {
        const double* ri = raw + i * K;
        double* gi = g + i * K;
        double* hi = h + i * K;
        const double m = row_max(ri, K);
        double Z = 0.0;
        for (int64_t c = 0; c < K; ++c) {
            // The shift by m cancels in gi[c] / Z but keeps large scores in range: 1000 and 999
            // with m = 1000 become exp(0) and exp(-1).
            gi[c] = std::exp(ri[c] - m);  // e_c, turned into the gradient below
            Z += gi[c];
        }
        const int32_t L = class_label(y[i]);
        for (int64_t c = 0; c < K; ++c) {
            const double q = gi[c] / Z;
            // Two equal scores with label 1 give gradients 0.5 and -0.5, both with hessian 0.25. A
            // label of -1 matches no c, so each class gets q.
            gi[c] = c == L ? q - 1.0 : q;
            hi[c] = (1.0 - q) * q;
        }
    });
}

double Softmax::validation_loss(const double* raw, const double* y, int32_t n) const {
    const int64_t K = this->K;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const double* v = raw + i * K;
        const double m = row_max(v, K);
        double Z = 0.0;
        for (int64_t c = 0; c < K; ++c) Z += std::exp(v[c] - m);
        const int32_t L = class_label(y[i]);
        const double q = clamp_probability(std::exp(v[L] - m) / Z);
        sum += -std::log(q);
    }
    // With no rows this is 0 / 1, not NaN.
    return sum / static_cast<double>(std::max(1, n));
}

void Softmax::probabilities(const double* raw, int32_t n, double* out) const {
    const int64_t K = this->K;
    if (K <= 0) return;
    parallel::for_rows(n, parallel::team_size(n * K > parallel::kClassRowUnits), [=](int64_t i) {
        const double* r = raw + i * K;
        double* o = out + i * K;
        const double m = row_max(r, K);
        double S = 0.0;
        for (int64_t k = 0; k < K; ++k) S = std::exp(r[k] - m) + S;
        // S must be complete before the first division, hence the second loop.
        for (int64_t k = 0; k < K; ++k) o[k] = std::exp(r[k] - m) / S;
    });
}

}  // namespace nimbrel
