// Regression losses: squared error, Huber with an adaptive threshold, and
// the quantile loss with its leaf refit.
#include <algorithm>
#include <cmath>

#include "objective/objective.h"
#include "objective/probability.h"
#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// The element at position floor(n / 2) of y in ascending order (the upper
// median for even n), selected on a copy; weights play no part.
double upper_median(const double* y, int32_t n) {
    // nth_element reorders its input, so it works on a copy and the caller's targets stay aligned
    // with their rows. n must be at least 1; for n = 4 the result is the third smallest value.
    std::vector<double> copy(y, y + n);
    std::nth_element(copy.begin(), copy.begin() + n / 2, copy.end());
    return copy[n / 2];
}

// Shared by Huber and Quantile. The quantile loss thus starts from the median whatever its alpha,
// and the trees have to move the scores toward the requested level.
InitialScores median_start(const TargetSummary& t) {
    InitialScores s;
    s.base_score = upper_median(t.y, t.n);
    return s;
}

int parallel_rows(int32_t n) { return parallel::team_size(n > parallel::kGradientRows); }

}  // namespace

double huber_threshold(const double* y, const double* raw, int32_t n, double alpha,
                       std::vector<double>& abs_residuals) {
    // The scratch grows but never shrinks, so after a larger call it can hold stale entries past
    // n. That is why the selection below ends at begin() + n and not at end().
    if (abs_residuals.size() < static_cast<size_t>(n)) abs_residuals.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) abs_residuals[i] = std::fabs(raw[i] - y[i]);
    // Rounded down: n = 8 and alpha = 0.5 give 3.5, so k = 3, the fourth smallest residual.
    const int32_t k = static_cast<int32_t>(static_cast<double>(n - 1) * alpha);
    std::nth_element(abs_residuals.begin(), abs_residuals.begin() + k, abs_residuals.begin() + n);
    double delta = abs_residuals[k];
    // Keeps the clipping range from collapsing to zero width when the selected residual is 0,
    // which would erase every gradient; NaN is replaced as well.
    if (!(delta > 0.0)) delta = 1e-12;
    return delta;
}

// --- squared error -----------------------------------------------------------------

InitialScores SquaredError::initial_scores(const TargetSummary& t) const {
    InitialScores s;
    // The mean is the constant that minimises squared error, and it already includes the sample
    // weights.
    s.base_score = t.mean;
    return s;
}

void SquaredError::gradients(const double* y, int32_t n, const double* raw, double* g, double* h,
                             GradientScratch&) const {
    parallel::for_rows(n, parallel_rows(n), [=](int64_t i) {
        // The derivative of half the squared error, which is why there is no factor 2 and the
        // hessian is 1.
        g[i] = raw[i] - y[i];
        h[i] = 1.0;
    });
}

double SquaredError::validation_loss(const double* raw, const double* y, int32_t n) const {
    return mean_squared_error(raw, y, n);
}

void SquaredError::probabilities(const double* raw, int32_t n, double* out) const {
    logistic_columns(raw, n, out);
}

// --- Huber --------------------------------------------------------------------------

InitialScores Huber::initial_scores(const TargetSummary& t) const { return median_start(t); }

void Huber::gradients(const double* y, int32_t n, const double* raw, double* g, double* h,
                      GradientScratch& scratch) const {
    // The threshold comes from all rows, unweighted, before anything else.
    const double delta = huber_threshold(y, raw, n, alpha, scratch.abs_residuals);
    parallel::for_rows(n, parallel_rows(n), [=](int64_t i) {
        const double d = raw[i] - y[i];
        // Residuals inside the threshold pass unchanged; larger ones keep their sign but are cut
        // to delta, which limits the pull of outliers.
        g[i] = d > delta ? delta : std::max(-delta, d);
        h[i] = 1.0;
    });
}

double Huber::validation_loss(const double* raw, const double* y, int32_t n) const {
    return mean_squared_error(raw, y, n);
}

void Huber::probabilities(const double* raw, int32_t n, double* out) const { logistic_columns(raw, n, out); }

// --- quantile -----------------------------------------------------------------------

InitialScores Quantile::initial_scores(const TargetSummary& t) const { return median_start(t); }

void Quantile::gradients(const double* y, int32_t n, const double* raw, double* g, double* h,
                         GradientScratch&) const {
    // A local copy lets the lambda capture the number itself and not the this pointer.
    const double a = alpha;
    parallel::for_rows(n, parallel_rows(n), [=](int64_t i) {
        const double d = y[i] - raw[i];
        // For alpha = 0.25, a score below its target gets -0.25 and one at or above it gets 0.75.
        // The size of the residual is lost here, and refit_leaves brings it back into the leaf
        // values.
        g[i] = d > 0.0 ? -a : 1.0 - a;
        h[i] = 1.0;
    });
}

void Quantile::refit_leaves(Tree& tree, const Directions& directions, const double* X, int32_t p, const double* y,
                            const double* raw, const RoundRows& rows) const {
    if (!refit) return;
    // Each leaf reached by the round's rows takes the alpha quantile of their
    // residuals against the scores before this tree. The residuals are laid
    // out leaf after leaf in one array, each leaf's in row order.
    std::vector<int32_t> routed;
    const int32_t* leaf_of = rows.leaf_of_row;
    if (!leaf_of) {  // the k-th row's leaf at routed[k]
        routed.resize(static_cast<size_t>(rows.n));
        for (int32_t k = 0; k < rows.n; ++k)
            routed[k] = find_leaf(tree, X + static_cast<int64_t>(rows.row(k)) * p, directions);
    }
    // leaf_of is indexed by row number but routed by position k; this lambda hides the difference
    // from both passes below.
    auto leaf = [&](int32_t k) { return leaf_of ? leaf_of[rows.row(k)] : routed[k]; };
    std::vector<size_t> start(tree.size() + 1, 0);
    // Each count goes one slot past its leaf, so the running sum turns start[j] into the first
    // slot of leaf j and start[j + 1] into its end. Counts of 0, 2 and 3 for three nodes give 0,
    // 0, 2, 5.
    for (int32_t k = 0; k < rows.n; ++k) ++start[static_cast<size_t>(leaf(k)) + 1];
    for (size_t j = 0; j < tree.size(); ++j) start[j + 1] += start[j];
    // These are the moving write positions; start must stay intact because the last loop reads the
    // slice bounds from it.
    std::vector<size_t> next(start.begin(), start.end() - 1);
    std::vector<double> own;
    if (!rows.scratch) own.resize(static_cast<size_t>(rows.n));
    // A given scratch buffer is overwritten, so its old contents must no longer be needed.
    double* residuals = rows.scratch ? rows.scratch : own.data();
    for (int32_t k = 0; k < rows.n; ++k) {
        const int32_t r = rows.row(k);
        // Targets and scores are read by row number. raw must not yet include this tree, or its
        // own output would be subtracted from the new leaf values.
        residuals[next[static_cast<size_t>(leaf(k))]++] = y[r] - raw[r];
    }
    for (size_t j = 0; j < tree.size(); ++j) {
        const size_t m = start[j + 1] - start[j];
        // Inner nodes and leaves without rows keep their values; m = 0 would also make m - 1 wrap
        // around.
        if (!tree[j].is_leaf || m == 0) continue;
        double* list = residuals + start[j];
        // Rounded to the nearest position: m = 4 and alpha = 0.9 give 2.7 + 0.5, so position 3,
        // the largest residual.
        size_t pos = static_cast<size_t>(static_cast<double>(m - 1) * alpha + 0.5);
        pos = std::min(pos, m - 1);
        // Reorders this leaf's slice alone, so the residuals of the other leaves stay in place.
        std::nth_element(list, list + pos, list + m);
        tree[j].value = list[pos];
    }
}

double Quantile::validation_loss(const double* raw, const double* y, int32_t n) const {
    return mean_squared_error(raw, y, n);
}

void Quantile::probabilities(const double* raw, int32_t n, double* out) const { logistic_columns(raw, n, out); }

}  // namespace nimbrel
