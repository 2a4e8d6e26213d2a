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

// The copy of a node's candidate values that screening can make before it
// sums them: one column per candidate, in the node's row order, so that the
// node's search reads the columns of the features it keeps where they lie.
// Candidate j, feature features[j], has its value (NaN included) at row
// position k at data[j * stride + k], k below the node's row count;
// screening's own copy has stride = that count. `to` is room for rows x
// candidates values; data stays null when no copy was made.
struct CandidateCopy {
    double* to = nullptr;
    const double* data = nullptr;
    size_t stride = 0;
    std::vector<int32_t> features;  // the candidates, ascending

    // The copied column of `feature`; nullptr when no copy was made or the
    // feature is not a candidate.
    const double* column(int32_t feature) const;
};

// Whether screening should copy a node's m candidates, o of them to be
// kept, before it sums them (CandidateCopy): each pass then reads the copy's
// columns in order instead of the node's rows of X, on several threads each
// thread reads only its own candidates' columns, and the kept features'
// columns are in place for the node's search. Nodes holding more than the
// fraction most_num / most_den of `all_rows` (the training rows, or the
// tree's own) are not copied, so that the buffer holding the copies stays
// below that fraction of the candidates' values; nor are more than 32
// candidates, whose rows' values fill most of their lines of X.
inline bool copies_candidates(size_t node_rows, size_t all_rows, size_t o, size_t m, size_t most_num,
                              size_t most_den) {
    constexpr size_t kMostCopied = 32;
    return o < m && m <= kMostCopied && most_den * node_rows <= most_num * all_rows;
}

// The same with the node's derivatives at hand: deriv.g_at(k) is the
// gradient of row rows[k], and gsum the gradients' sum from +0.0 in list
// order (both unread when nothing is screened). With `totals` (feature_totals
// of these rows), the first pass is taken from them instead of from X.
// Otherwise, with `copy`, the candidates' values are copied to copy->to when
// it scores (unless copy->data already holds them), and both passes read the
// copy instead of X.
std::vector<int32_t> screen_node(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                 const RowDerivatives& deriv, double gsum, int32_t n_screen,
                                 const std::vector<int32_t>& candidates, const FeatureTotals* totals = nullptr,
                                 CandidateCopy* copy = nullptr);

}  // namespace nimbrel
