// Raw scores of a matrix: the initial score plus learning_rate times the leaf
// outputs of every tree, summed tree by tree in model order.
#include <omp.h>

#include "model/booster.h"

namespace nimbrel {

namespace {

void accumulate_range(const Booster& b, const double* X, int32_t p, double* out,
                      int64_t start, int64_t end) {
    const double lr = b.params.learning_rate;
    if (!b.multiclass()) {
        for (int64_t i = start; i < end; ++i) out[i] = b.base_score;
        for (const Tree& tree : b.trees) {
            for (int64_t i = start; i < end; ++i) {
                const Node& leaf = tree[find_leaf(tree, X + i * p, b.directions)];
                out[i] = lr * leaf.value + out[i];
            }
        }
        return;
    }
    const int64_t K = b.n_classes;
    const bool has_init = static_cast<int64_t>(b.class_init.size()) == K;
    for (int64_t i = start; i < end; ++i)
        for (int64_t k = 0; k < K; ++k) out[i * K + k] = has_init ? b.class_init[k] : 0.0;
    if (K <= 0) return;
    for (const Tree& tree : b.trees) {
        for (int64_t i = start; i < end; ++i) {
            const Node& leaf = tree[find_leaf(tree, X + i * p, b.directions)];
            if (static_cast<int64_t>(leaf.leaf_values.size()) != K) continue;
            double* o = out + i * K;
            for (int64_t k = 0; k < K; ++k) o[k] = leaf.leaf_values[k] * lr + o[k];
        }
    }
}

}  // namespace

void Booster::accumulate_raw(const double* X, int32_t n, int32_t p, double* out) const {
    if (n <= 0) return;
    if (n <= 2000) {
        accumulate_range(*this, X, p, out, 0, n);
        return;
    }
#pragma omp parallel
    {
        const uint64_t T = static_cast<uint64_t>(omp_get_num_threads());
        const uint64_t t = static_cast<uint64_t>(omp_get_thread_num());
        const uint64_t nn = static_cast<uint64_t>(n);
        accumulate_range(*this, X, p, out, static_cast<int64_t>(nn * t / T),
                         static_cast<int64_t>(nn * (t + 1) / T));
    }
}

}  // namespace nimbrel
