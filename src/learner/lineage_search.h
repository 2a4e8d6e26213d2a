// Direction split search of the lineage builder: every pair of a node's
// candidate variables (raw features, then the directions its ancestors
// chose) gets a ridge-fitted direction and a threshold from a histogram of
// its projections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tree/node.h"
#include "learner/candidates.h"
#include "learner/row_derivatives.h"
#include "learner/workspace.h"

namespace nimbrel {

// Best direction split of a node.
struct DirectionSplit {
    double gain = 0.0;
    double threshold = 0.0;
    std::vector<double> direction;        // unit direction over the features
    // The node's rows of the feature of each nonzero coefficient of
    // `direction`, in feature order: columns the search cached in workspace
    // 0, valid until the next search.
    std::vector<const double*> term_columns;
};

// Where a node's columns of the features it reads lie in workspace 0's
// buffer: column i at cols + i * stride, there already when `ready` (its
// parent's, kept for it with the rows), otherwise copied there from X. With
// no cols, from the buffer's front at a stride of the node's row count.
struct ColumnSlot {
    double* cols = nullptr;
    size_t stride = 0;
    bool ready = false;
};

// Searches every pair of candidate variables (features first, then lineage
// directions, pairs in lexicographic order) for the direction split of
// largest gain. d holds the node's derivatives, G and H their sums.
// best.gain stays 0.0 when no pair yields a split. With `copy` (screening's
// copy of the node's candidates, outside workspace 0's first rows x p
// values), the features among them are read there rather than from X.
// `slot` places the node's columns; ready columns must be those of
// `features` followed by nothing else (no lineage term reads another
// feature).
void find_direction_split(const double* X, int32_t p, const std::vector<int32_t>& rows, const RowDerivatives& d,
                          const std::vector<int32_t>& features, const Directions& lineage, double lambda, double G,
                          double H, int32_t hist_bins, std::vector<Workspace>& workspaces, DirectionSplit& best,
                          const CandidateCopy* copy = nullptr, ColumnSlot slot = {});

}  // namespace nimbrel
