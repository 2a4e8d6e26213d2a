// The column kernels one row (or one feature) at a time: the rows and
// features a vector form leaves over, and the definition it reproduces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/numeric.h"
#include "learner/column_kernels.h"
#include "learner/row_prefetch.h"

namespace nimbrel::tail {

// Run j of gather_run_columns over the n listed rows: points x[k] at
// feature `first` of the run's row k and, when run j + 1 is one of the
// call's runs (below j1), asks for its lines. Returns the run's length; its
// first row is j * kBoundRows.
inline size_t run_rows(const double* X, int32_t p, const int32_t* rows, size_t n, int32_t first, size_t o, size_t j,
                       size_t j1, const double** x) {
    const size_t begin = j * kBoundRows, len = std::min(kBoundRows, n - begin);
    if (j + 1 < j1) prefetch_rows(X, p, rows + begin + len, std::min(kBoundRows, n - begin - len), first, o);
    for (size_t k = 0; k < len; ++k) x[k] = X + static_cast<int64_t>(rows[begin + k]) * p + first;
    return len;
}

// Rows [k0, k1) of gather_columns, one row at a time.
inline void gather_columns(const double* X, int32_t p, const int32_t* rows, size_t n, const int32_t* features,
                           size_t o, double* const* cols, size_t k0, size_t k1) {
    const int32_t* end = rows + n;
    for (size_t k = k0; k < k1; ++k) {
        prefetch_row(X, p, rows + k, end);
        const double* x = X + static_cast<int64_t>(rows[k]) * p;
        for (size_t i = 0; i < o; ++i) cols[i][k] = x[features[i]];
    }
}

// Values [k, n) of x widened into [lo, hi]; a NaN is never taken.
inline void widen_value_range(const double* x, size_t k, size_t n, double& lo, double& hi) {
    for (; k < n; ++k) {
        lo = x[k] < lo ? x[k] : lo;
        hi = x[k] > hi ? x[k] : hi;
    }
}

// Features [i, o) of one run of gather_run_columns, a feature at a time:
// x[k] points at feature 0 of the run's row k (k < len), column i's values
// go from cols + i * stride + begin, and the bounds of run j go to
// lo[i * runs + j] and hi[i * runs + j].
inline void gather_run_features(const double* const* x, size_t len, size_t i, size_t o, double* cols, size_t stride,
                                size_t begin, float* lo, float* hi, size_t runs, size_t j) {
    for (; i < o; ++i) {
        double* col = cols + i * stride + begin;
        double mn = std::numeric_limits<double>::infinity(), mx = -mn;
        for (size_t k = 0; k < len; ++k) {
            const double v = x[k][i];
            col[k] = v;
            mn = v < mn ? v : mn;  // a NaN is never taken
            mx = v > mx ? v : mx;
        }
        lo[i * runs + j] = float_below(mn);
        hi[i * runs + j] = float_above(mx);
    }
}

}  // namespace nimbrel::tail
