#include "predict/scoring.h"

#include <algorithm>
#include <optional>

#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// Rows whose leaves are searched together.
constexpr int64_t kLeafBatch = 64;

// leaf[r] = the leaf of the tree that row start + r of X reaches, r < count,
// through the tree's records. The rows step down together, one level per
// pass, so the evaluations of different rows (independent of each other)
// overlap in the processor instead of each waiting for the previous decision
// of its own row.
void find_leaves(const std::vector<Step>& steps, const DirectionTerms& terms, const double* X, int32_t p,
                 int64_t start, int64_t count, int32_t* leaf) {
    for (int64_t r = 0; r < count; ++r) leaf[r] = 0;
    for (bool moving = true; moving;) {
        moving = false;
        for (int64_t r = 0; r < count; ++r) {
            const Step& s = steps[leaf[r]];
            if (s.kind == Step::kLeaf) continue;
            leaf[r] = step_goes_right(s, X + (start + r) * p, terms) ? s.right : s.left;
            moving = true;
        }
    }
}

}  // namespace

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
    std::optional<Routes> own;
    if (!model.routes || !model.routes->cover(model.trees, model.directions))
        own.emplace(model.trees, model.directions);
    const Routes& routes = own ? *own : *model.routes;
    parallel::for_blocks(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t start, int64_t end, int) {
        init_raw(model, out, start, end);
        int32_t leaf[kLeafBatch];
        for (int64_t b = start; b < end; b += kLeafBatch) {
            const int64_t count = std::min(kLeafBatch, end - b);
            for (size_t t = 0; t < model.trees.size(); ++t) {
                const Tree& tree = model.trees[t];
                find_leaves(routes.trees[t], routes.terms, X, p, b, count, leaf);
                for (int64_t r = 0; r < count; ++r)
                    add_leaf_output(tree[leaf[r]], model.multiclass, K, model.learning_rate, out + (b + r) * K);
            }
        }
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
