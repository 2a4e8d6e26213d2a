// Histogram bins of a training matrix: codes, cut points, representative
// values and missing flags, built once per training call.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel {

struct Bins {
    std::vector<uint16_t> bin_codes;               // row-major, n_rows x n_features
    std::vector<std::vector<double>> edges;        // per feature, ascending cut points
    std::vector<std::vector<double>> bin_values;   // per feature, one value per bin
    std::vector<bool> has_missing;                 // per feature
};

// Sorted copy of `values` with exact duplicates removed.
std::vector<double> unique_sorted(std::vector<double> values);

Bins precompute_bins(const double* X, int32_t n_rows, int32_t n_features, int32_t max_bins,
                     const std::vector<int32_t>& categorical);

}  // namespace nimbrel
