#include "predict/scoring.h"

#include "parallel/parallel.h"

namespace nimbrel {

void init_raw(const Ensemble& model, double* out, int64_t start, int64_t end) {
    if (!model.multiclass) {
        for (int64_t i = start; i < end; ++i) out[i] = model.base_score;
        return;
    }
    const int64_t K = model.outputs;
    const bool has_init = static_cast<int64_t>(model.class_init.size()) == K;
    for (int64_t i = start; i < end; ++i)
        for (int64_t k = 0; k < K; ++k) out[i * K + k] = has_init ? model.class_init[k] : 0.0;
}

void accumulate_raw(const Ensemble& model, const double* X, int32_t n, int32_t p, double* out) {
    if (n <= 0) return;
    const int64_t K = model.outputs;
    // Each row's sum runs tree by tree whatever block it falls in.
    parallel::for_blocks(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t start, int64_t end, int) {
        init_raw(model, out, start, end);
        for (const Tree& tree : model.trees)
            for (int64_t i = start; i < end; ++i)
                add_leaf_output(tree[find_leaf(tree, X + i * p, model.directions)], model.multiclass, K,
                                model.learning_rate, out + i * K);
    });
}

void add_tree_outputs(const Ensemble& model, const Tree& tree, const std::vector<int32_t>& leaf_of_row, double* raw) {
    const int64_t K = model.outputs;
    const int64_t n = static_cast<int64_t>(leaf_of_row.size());
    parallel::for_rows(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t i) {
        add_leaf_output(tree[leaf_of_row[i]], model.multiclass, K, model.learning_rate, raw + i * K);
    });
}

void add_tree_outputs(const Ensemble& model, const Tree& tree, const double* X, int32_t n, int32_t p, double* raw,
                      bool may_parallel) {
    const int64_t K = model.outputs;
    parallel::for_rows(n, parallel::team_size(may_parallel && n > parallel::kScoreRows), [&](int64_t i) {
        add_leaf_output(tree[find_leaf(tree, X + i * p, model.directions)], model.multiclass, K,
                        model.learning_rate, raw + i * K);
    });
}

}  // namespace nimbrel
