// Histogram tree builder: pair splits first, single-feature histogram splits
// as the fallback, monotone bounds and multiclass contrasts.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/node.h"
#include "learner/grow.h"

namespace nimbrel {

// Grows one tree (appended to the empty `tree`) on the given training rows;
// with `leaf_of_row`, records the leaf of each of those rows.
void grow_histogram_tree(Tree& tree, std::vector<int32_t> rows, GrowContext& ctx,
                         std::vector<int32_t>* leaf_of_row = nullptr);

}  // namespace nimbrel
