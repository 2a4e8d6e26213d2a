// Reusable per-thread scratch of the tree builders and split searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/row_derivatives.h"

namespace nimbrel {

struct alignas(64) Workspace {  // aligned: neighbouring threads' workspaces never share a cache line
    std::vector<double> hist;        // histograms of projections: gradient and hessian sums, side by side per bin
    std::vector<int32_t> bin_index;  // histogram bin of every row of a projection
    std::vector<double> col_values;  // node feature values, one column of n rows per screened feature
    std::vector<double> bin_g;       // per-bin gradient sums of the single-feature search
    std::vector<double> bin_h;       // per-bin hessian sums of the single-feature search
    std::vector<int32_t> occupied;   // bins with positive hessian, ascending
    std::vector<double> lineage_values;  // lineage projections of the block a lineage sweep is on
    DerivativeBlock block;           // the node's derivatives of the block a pair sweep is on
};

// Sizes a scratch buffer for new contents. A buffer that must grow releases
// its old block before taking the new one: growing in place would copy the
// old contents into the new block while both are held, the peak of memory
// being their sum.
template <class T>
void resize_scratch(std::vector<T>& v, size_t n) {
    if (v.capacity() < n) std::vector<T>().swap(v);
    v.resize(n);
}

// Per-feature view of a node's rows; points into workspace 0 and owns nothing.
struct FCache {
    int32_t feature = -1;
    const double* x = nullptr;
};

}  // namespace nimbrel
