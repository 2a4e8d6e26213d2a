// Oblique lineage tree builder: every split is a threshold on a unit
// direction over the features, fitted on a pair of candidate variables drawn
// from the raw features and the directions chosen by the node's ancestors.
#pragma once

#include <cstdint>
#include <vector>

#include "tree/node.h"
#include "learner/grow.h"

namespace nimbrel {

// Grows one tree (appended to the empty `tree`) on the given training rows;
// its split directions are appended to ctx.directions. With `leaf_of_row`,
// records the leaf of each of those rows.
void grow_lineage_tree(Tree& tree, std::vector<int32_t> rows, GrowContext& ctx,
                       std::vector<int32_t>* leaf_of_row = nullptr);

}  // namespace nimbrel
