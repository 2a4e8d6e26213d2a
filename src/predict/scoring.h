// Raw scores of rows: the initial scores plus learning_rate times the leaf
// outputs of every tree, summed tree by tree in model order.
#pragma once

#include <cstdint>
#include <vector>

#include "predict/routes.h"
#include "tree/node.h"

namespace nimbrel {

// The scoring part of a model, viewed in place.
struct Ensemble {
    const std::vector<Tree>& trees;
    const Directions& directions;
    double learning_rate;
    bool multiclass;
    int64_t outputs;                        // raw scores per row: 1, or n_classes for multiclass
    double base_score;                      // initial score of single-output models
    const std::vector<double>& class_init;  // initial class scores (zeros unless it holds n_classes entries)
    // The packed trees and direction terms, when the owner keeps them;
    // otherwise (or when they do not cover the model) accumulate_raw makes
    // its own.
    const Routes* routes = nullptr;
};

// Adds learning_rate times a leaf's output to one row's raw scores: its value
// for single-output models, its K class values for multiclass ones (a leaf
// whose leaf_values does not hold exactly K > 0 entries adds nothing).
inline void add_leaf_output(const Node& leaf, bool multiclass, int64_t K, double lr, double* row) {
    if (!multiclass) {
        row[0] = lr * leaf.value + row[0];
        return;
    }
    if (K <= 0 || static_cast<int64_t>(leaf.leaf_values.size()) != K) return;
    for (int64_t k = 0; k < K; ++k) row[k] = leaf.leaf_values[k] * lr + row[k];
}

// Initial scores of rows [start, end) of a raw-score buffer.
void init_raw(const Ensemble& model, double* out, int64_t start, int64_t end);

// Raw scores of the n rows of X (row stride p): every entry of out is written.
void accumulate_raw(const Ensemble& model, const double* X, int32_t n, int32_t p, double* out);

// Adds the outputs of one more tree of the model to the raw scores of the n
// rows of X, in parallel above the size rule when `may_parallel` holds.
void add_tree_outputs(const Ensemble& model, const Tree& tree, const double* X, int32_t n, int32_t p, double* raw,
                      bool may_parallel);

// The same when the leaf of every row is known already: leaf_of_row[i] is
// the leaf row i reaches.
void add_tree_outputs(const Ensemble& model, const Tree& tree, const std::vector<int32_t>& leaf_of_row, double* raw);

}  // namespace nimbrel
