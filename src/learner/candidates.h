// Random candidate sampling and correlation screening of a node's features.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "learner/row_derivatives.h"

namespace nimbrel {

// Random subset of the p features of size max(2, ceil(colsample * p)),
// ascending; every feature when colsample is not below 1 (no draw then).
std::vector<int32_t> get_feature_candidates(int32_t p, double colsample, std::mt19937& rng);

// The (at most) n_screen candidates whose values correlate most strongly,
// in absolute value, with the gradient over the node's rows; ascending.
std::vector<int32_t> screen(const double* X, int32_t p, const std::vector<int32_t>& rows,
                            const std::vector<double>& g, int32_t n_screen,
                            const std::vector<int32_t>& candidates);

// Whether each feature of the list is the one after the previous (true for
// an empty list): the features then lie side by side in a row of X.
inline bool consecutive_features(const std::vector<int32_t>& features) {
    for (size_t j = 1; j < features.size(); ++j)
        if (features[j] != features[j - 1] + 1) return false;
    return true;
}

// How many features screening keeps out of `candidates`: all of them when
// n_screen is negative or not below their number, else max(1, n_screen).
inline size_t screened_count(int32_t n_screen, size_t candidates) {
    if (n_screen < 0 || static_cast<size_t>(n_screen) >= candidates) return candidates;
    return static_cast<size_t>(n_screen < 1 ? 1 : n_screen);
}

// Count and sum of every feature's non-missing values over a node's rows,
// each sum from +0.0 in row order: the first of screening's two passes, which
// does not depend on the gradients. Indexed by feature.
struct FeatureTotals {
    std::vector<double> count, sum;
};
FeatureTotals feature_totals(const double* X, int32_t p, const std::vector<int32_t>& rows);

// The copy of a node's candidate values that screening's first pass can
// make as it reads them, in the node's row order: the value (NaN included)
// of candidate j, feature features[j], at row position k is data[base[j] +
// k * stride[j]]. `to` is room for rows x candidates values; data stays
// null when no copy was made.
struct CandidateCopy {
    double* to = nullptr;
    const double* data = nullptr;
    std::vector<int32_t> features;  // the candidates, ascending
    std::vector<size_t> base, stride;

    // The copied values of `feature`, with their stride in *step; nullptr
    // when no copy was made or the feature is not a candidate.
    const double* column(int32_t feature, size_t* step) const;
};

// Whether screening's first pass should copy a node's m candidates, o of
// them to be kept, as it reads them (CandidateCopy): a node holding half of
// `all_rows` or fewer (the training rows, or the tree's own where the copy
// must share a buffer sized for them) has its rows scattered over X, a few
// values on each of their cache lines, and the second pass and the copy of
// the kept columns then read them in order. With more than 32 candidates
// the rows' values fill most of their lines and the copy costs more than it
// saves.
inline bool copies_candidates(size_t node_rows, size_t all_rows, size_t o, size_t m) {
    constexpr size_t kMostCopied = 32;
    return o < m && m <= kMostCopied && 2 * node_rows <= all_rows;
}

// The same with the node's derivatives at hand: deriv.g_at(k) is the
// gradient of row rows[k], and gsum the gradients' sum from +0.0 in list
// order (both unread when nothing is screened). With `totals` (feature_totals of these rows),
// the first pass is taken from them instead of from X. Otherwise, with
// `copy`, the first pass copies the candidates' values to copy->to when it
// scores, and the second pass reads them there instead of X.
std::vector<int32_t> screen_node(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                 const RowDerivatives& deriv, double gsum, int32_t n_screen,
                                 const std::vector<int32_t>& candidates, const FeatureTotals* totals = nullptr,
                                 CandidateCopy* copy = nullptr);

}  // namespace nimbrel
