// Raw scores of a matrix: the initial score plus learning_rate times the leaf
// outputs of every tree, summed tree by tree in model order.
#include "model/booster.h"
#include "parallel/parallel.h"

namespace nimbrel {

namespace {

void accumulate_range(const Booster& b, const double* X, int32_t p, double* out, int64_t start, int64_t end) {
    b.init_raw(out, start, end);
    const bool multi = b.multiclass();
    const int64_t K = b.n_outputs();
    const double lr = b.params.learning_rate;
    for (const Tree& tree : b.trees)
        for (int64_t i = start; i < end; ++i)
            add_leaf_output(tree[find_leaf(tree, X + i * p, b.directions)], multi, K, lr, out + i * K);
}

}  // namespace

void Booster::init_raw(double* out, int64_t start, int64_t end) const {
    if (!multiclass()) {
        for (int64_t i = start; i < end; ++i) out[i] = base_score;
        return;
    }
    const int64_t K = n_classes;
    const bool has_init = static_cast<int64_t>(class_init.size()) == K;
    for (int64_t i = start; i < end; ++i)
        for (int64_t k = 0; k < K; ++k) out[i * K + k] = has_init ? class_init[k] : 0.0;
}

void Booster::accumulate_raw(const double* X, int32_t n, int32_t p, double* out) const {
    if (n <= 0) return;
    // Each row's sum runs tree by tree whatever block it falls in.
    parallel::for_blocks(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t start, int64_t end, int) {
        accumulate_range(*this, X, p, out, start, end);
    });
}

}  // namespace nimbrel
