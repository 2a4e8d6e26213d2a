// Per-feature attribution of tree outputs along each row's path, and the
// normalised importance accumulators.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/node.h"

namespace nimbrel {

// Shares of each row's tree outputs: every tree's scaled leaf value is split
// among the features of the single-feature and pair splits its path passed
// without a missing value, in proportion to their gain (times |weight| for
// pair splits). out has n rows of p columns; X has at least the model's
// feature count per row.
void explain(const std::vector<Tree>& trees, const Directions& directions, double learning_rate, const double* X,
             int32_t n, int32_t p, double* out);

// The accumulator divided by its sum, or zeros when the sum is not positive.
std::vector<double> normalised(const std::vector<double>& accumulator);

// The n_features x n_features matrix of pair importances divided by their
// sum (zeros when it is not positive), row-major.
std::vector<double> interaction_matrix(const std::vector<double>& pair_importance, int32_t n_features);

}  // namespace nimbrel
