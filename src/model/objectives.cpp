/*
 * Turns raw scores into the numbers a boosting round works with, and measures the validation loss.
 * compute_gradients fills grad and hess from the scores, scale_by_weights then multiplies both in
 * place, and quantile_refit replaces leaf values once a tree exists. Rows are independent in the
 * gradient and weight loops, so those run in parallel; the Huber threshold needs all residuals and
 * is found serially beforehand. Multiclass buffers hold K consecutive entries per row, so entry c
 * of row i sits at i * K + c.
 */
#include "model/objectives.h"

#include <algorithm>
#include <cmath>

#include "model/numeric.h"
#include "parallel/parallel.h"

namespace nimbrel {

int32_t class_label(double y) {
    // The range is tested before the cast because converting an out-of-range double to int32_t is
    // undefined. The bounds are exclusive and one wider than the type at the low end, since
    // truncation brings -2147483648.5 back to -2147483648. NaN fails both comparisons and gives
    // -1.
    if (y > -2147483649.0 && y < 2147483648.0) return static_cast<int32_t>(y);
    return -1;
}

double huber_threshold(const double* y, const std::vector<double>& raw, int32_t n, double alpha,
                       std::vector<double>& abs_residuals) {
    // The scratch vector must already hold at least n entries; it is not resized here.
    for (int32_t i = 0; i < n; ++i) abs_residuals[i] = std::fabs(raw[i] - y[i]);
    // The position is rounded down: n = 5 and alpha = 0.9 give 3.6, so k = 3, the second largest
    // residual. n must be at least 1.
    const int32_t k = static_cast<int32_t>(static_cast<double>(n - 1) * alpha);
    std::nth_element(abs_residuals.begin(), abs_residuals.begin() + k, abs_residuals.begin() + n);
    double delta = abs_residuals[k];
    // A zero threshold would clip every gradient to zero; the tiny value keeps their signs. The
    // negated test also replaces NaN.
    if (!(delta > 0.0)) delta = 1e-12;
    return delta;
}

void compute_gradients(const Params& params, int32_t n_classes, const double* y, int32_t n,
                       const std::vector<double>& raw, std::vector<double>& grad, std::vector<double>& hess,
                       std::vector<double>& abs_residuals) {
    double* g = grad.data();
    double* h = hess.data();
    const double* r = raw.data();
    const int row_threads = parallel::team_size(n > parallel::kGradientRows);
    if (params.objective == 0) {
        parallel::for_rows(n, row_threads, [=](int64_t i) {
            // A raw score of 0 gives q = 0.5; with y = 1 the gradient is -0.5 and the hessian
            // 0.25.
            const double q = 1.0 / (1.0 + std::exp(-r[i]));
            g[i] = q - y[i];
            h[i] = (1.0 - q) * q;
        });
        return;
    }
    if (params.objective == 2) {
        const int64_t K = n_classes;
        // Work grows with rows times classes, so the product decides the team size; K is 64-bit to
        // keep it from overflowing.
        parallel::for_rows(n, parallel::team_size(n * K > parallel::kClassRowUnits), [=](int64_t i) {
            const double* ri = r + i * K;
            double* gi = g + i * K;
            double* hi = h + i * K;
            // Subtracting the same m from each score leaves the ratios to Z unchanged. With m the
            // largest score, no exponent is above 0, so exp cannot overflow.
            const double m = row_max(ri, K);
            double Z = 0.0;
            for (int64_t c = 0; c < K; ++c) {
                gi[c] = std::exp(ri[c] - m);  // e_c, turned into the gradient below
                Z += gi[c];
            }
            const int32_t L = class_label(y[i]);
            for (int64_t c = 0; c < K; ++c) {
                const double q = gi[c] / Z;
                // For two classes with equal scores and label 0, q is 0.5 for both, giving
                // gradients -0.5 and 0.5. A label mapped to -1 matches no class, so its row gets
                // plain q throughout.
                gi[c] = c == L ? q - 1.0 : q;
                hi[c] = (1.0 - q) * q;
            }
        });
        return;
    }
    if (params.loss == 0) {
        parallel::for_rows(n, row_threads, [=](int64_t i) {
            g[i] = r[i] - y[i];
            h[i] = 1.0;
        });
        return;
    }
    if (params.loss == 1) {
        // Computed before the parallel loop, which captures the finished value by copy.
        const double delta = huber_threshold(y, raw, n, params.alpha, abs_residuals);
        parallel::for_rows(n, row_threads, [=](int64_t i) {
            const double d = r[i] - y[i];
            // Clips the residual to [-delta, delta]: with delta = 2, a residual of 5 becomes 2 and
            // -5 becomes -2.
            g[i] = d > delta ? delta : std::max(-delta, d);
            h[i] = 1.0;
        });
        return;
    }
    const double alpha = params.alpha;
    parallel::for_rows(n, row_threads, [=](int64_t i) {
        const double d = y[i] - r[i];
        // With alpha = 0.9, a score below the target gets -0.9 and one at or above it gets about
        // 0.1, so ties count as too high.
        g[i] = d > 0.0 ? -alpha : 1.0 - alpha;
        h[i] = 1.0;
    });
}

void scale_by_weights(const std::vector<double>& weight, int32_t n, bool multiclass, int32_t n_outputs,
                      std::vector<double>& grad, std::vector<double>& hess) {
    const int64_t K = n_outputs;
    const double* w = weight.data();
    double* g = grad.data();
    double* h = hess.data();
    const bool big = multiclass ? n * K > parallel::kClassRowUnits : n > parallel::kGradientRows;
    parallel::for_rows(n, parallel::team_size(big), [=](int64_t i) {
        for (int64_t c = 0; c < K; ++c) {
            // Gradient and hessian take the same factor, so a row of weight 0 adds nothing to sums
            // of either. The update is in place and must run once per gradient fill.
            g[i * K + c] *= w[i];
            h[i * K + c] *= w[i];
        }
    });
}

void quantile_refit(Tree& tree, const Directions& directions, const double* X, int32_t p, const double* y,
                    const std::vector<double>& raw, const std::vector<int32_t>& rows, double alpha) {
    std::vector<std::vector<double>> residuals(tree.size());
    for (int32_t r : rows) {
        // The row offset is computed in 64 bits, as r * p can exceed an int32.
        const int32_t leaf = find_leaf(tree, X + static_cast<int64_t>(r) * p, directions);
        residuals[leaf].push_back(y[r] - raw[r]);
    }
    for (size_t j = 0; j < tree.size(); ++j) {
        std::vector<double>& list = residuals[j];
        // A leaf that none of the rows reach keeps its value; skipping it also keeps m - 1 from
        // wrapping below zero.
        if (!tree[j].is_leaf || list.empty()) continue;
        const size_t m = list.size();
        // Rounded to the nearest position, unlike the Huber threshold: m = 5 and alpha = 0.9 give
        // 3.6 + 0.5, so position 4.
        size_t pos = static_cast<size_t>(static_cast<double>(m - 1) * alpha + 0.5);
        pos = std::min(pos, m - 1);
        std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(pos), list.end());
        tree[j].value = list[pos];
    }
}

namespace {

// Probability kept inside [1e-12, 0.999999999999] for the log losses.
double clamp_probability(double q) {
    if (q < 1e-12) return 1e-12;
    return std::min(q, 0.999999999999);
}

}  // namespace

double validation_loss(const Params& params, int32_t n_classes, const std::vector<double>& val_raw,
                       const std::vector<double>& y_val, int32_t n_val) {
    double sum = 0.0;
    if (params.objective == 0) {
        for (int32_t i = 0; i < n_val; ++i) {
            // Without the clamp a saturated q of 0 or 1 would make one of the logarithms infinite.
            const double q = clamp_probability(1.0 / (1.0 + std::exp(-val_raw[i])));
            const double t = y_val[i];
            sum += -(t * std::log(q) + (1.0 - t) * std::log(1.0 - q));
        }
    } else if (params.objective == 2) {
        const int64_t K = n_classes;
        for (int32_t i = 0; i < n_val; ++i) {
            const double* v = val_raw.data() + i * K;
            const double m = row_max(v, K);
            double Z = 0.0;
            for (int64_t c = 0; c < K; ++c) Z += std::exp(v[c] - m);
            const int32_t L = class_label(y_val[i]);
            const double q = clamp_probability(std::exp(v[L] - m) / Z);
            sum += -std::log(q);
        }
    } else {
        // Squared error serves every regression loss here, whichever gradient was used for
        // training.
        for (int32_t i = 0; i < n_val; ++i) {
            const double d = val_raw[i] - y_val[i];
            sum += d * d;
        }
    }
    // With no validation rows the divisor is 1 and the result is 0.
    return sum / static_cast<double>(std::max(1, n_val));
}

}  // namespace nimbrel
