// Histogram bins of a training matrix: codes, cut points, representative
// values and missing flags, built once per training call.
#pragma once

#include <cstdint>
#include <vector>

namespace nimbrel {

struct Bins {
    int64_t n_rows = 0;
    std::vector<uint16_t> bin_codes;               // column-major: feature f, row i at f * n_rows + i (or empty)
    std::vector<std::vector<double>> edges;        // per feature, ascending cut points
    std::vector<std::vector<double>> bin_values;   // per feature, one value per bin
    std::vector<uint8_t> has_missing;              // per feature, 1 when the column holds a NaN

    const uint16_t* codes_of(int32_t feature) const { return bin_codes.data() + feature * n_rows; }
};

// Sorted copy of `values` with exact duplicates removed.
std::vector<double> unique_sorted(std::vector<double> values);

// With codes = false, bin_codes stays empty (everything else is the same):
// training codes a node's values when it needs them, with bin_code, instead of
// holding a code for every value of X through the whole fit.
Bins precompute_bins(const double* X, int32_t n_rows, int32_t n_features, int32_t max_bins,
                     const std::vector<int32_t>& categorical, bool codes = true);

// The code of value v of `feature`, as precompute_bins codes it: the missing
// bin for a NaN (bin 0 in a column without non-missing values), otherwise the
// number of the feature's edges at or below v.
uint16_t bin_code(const Bins& bins, int32_t feature, double v);

}  // namespace nimbrel
