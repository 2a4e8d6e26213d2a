// Histogram tree builder: pair splits first, single-feature histogram splits
// as the fallback, monotone bounds and multiclass contrasts.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "model/params.h"
#include "predict/node.h"
#include "trees/workspace.h"

namespace nimbrel {

// Grows the subtree of one node (appended to `nodes`) and returns its index.
int32_t build(Tree& nodes, const double* X, int32_t p, const std::vector<uint16_t>& bin_codes,
              const std::vector<std::vector<double>>& bin_values, const std::vector<bool>& has_missing,
              const std::vector<double>& g, const std::vector<double>& h, std::vector<int32_t> rows, int32_t depth,
              const Params& params, std::mt19937& rng, std::vector<double>& gain_importance,
              std::vector<double>& coef_importance, std::vector<double>& pair_importance, double lo, double hi,
              std::vector<Workspace>& workspaces, int32_t n_classes);

}  // namespace nimbrel
