/*
 * Picks the loss type that matches the parameters and applies sample weights to gradient buffers.
 * The chosen object carries its own class count or alpha, while the weights are kept out of it and
 * multiplied in after its gradients are written.
 */
#include "objective/objective.h"

#include "parallel/parallel.h"

namespace nimbrel {

Objective objective_for(const Params& params, int32_t n_classes) {
    // Objectives 0 and 2 are settled first, so loss is read for regression alone.
    if (params.objective == 0) return Logistic{};
    if (params.objective == 2) return Softmax{n_classes};
    switch (params.loss) {
        case 0: return SquaredError{};
        case 1: return Huber{params.alpha};
        case 2: return Quantile{params.alpha, true};
        default: return Quantile{params.alpha, false};
    }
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
            // Works in place, so a second call on the same buffers would apply the weights twice.
            g[i * K + c] *= w[i];
            h[i * K + c] *= w[i];
        }
    });
}

}  // namespace nimbrel
