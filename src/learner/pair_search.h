// Oblique split search over pairs of a node's screened features.
#pragma once

#include <vector>

#include "params/params.h"
#include "learner/row_derivatives.h"
#include "learner/split.h"
#include "learner/workspace.h"

namespace nimbrel {

// Best pair split over the node's screened features (kind 2; kind 0 and
// gain 0 when none was found). The direction of a pair is the
// hessian-weighted ridge fit of the Newton step on the two features,
// normalised to unit length; thresholds are searched on histograms of
// hist_bins bins (4 * hist_bins on the fast path). d holds the node's
// derivatives, G and H their sums, each from +0.0 in list order.
SplitCandidate eval_2d(const std::vector<FCache>& fcache, const std::vector<uint8_t>& has_missing,
                       const RowDerivatives& d, double G, double H, const Params& params, int32_t hist_bins,
                       std::vector<Workspace>& workspaces);

}  // namespace nimbrel
