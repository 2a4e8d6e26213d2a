#include "learner/column_kernels.h"

#include <algorithm>
#include <limits>

#include "base/cpu_features.h"
#include "base/numeric.h"
#include "learner/column_kernels_avx2.h"
#include "learner/column_kernels_tail.h"

namespace nimbrel {

void gather_run_columns(const double* X, int32_t p, const int32_t* rows, size_t n, int32_t first, size_t o,
                        double* cols, size_t stride, float* lo, float* hi, size_t j0, size_t j1) {
    if (avx2_kernels()) return avx2::gather_run_columns(X, p, rows, n, first, o, cols, stride, lo, hi, j0, j1);
    const size_t runs = bound_runs(n);
    const double* x[kBoundRows];
    for (size_t j = j0; j < j1; ++j) {
        const size_t begin = j * kBoundRows, len = tail::run_rows(X, p, rows, n, first, o, j, j1, x);
        // Feature after feature over the run, whose rows stay in the cache.
        tail::gather_run_features(x, len, 0, o, cols, stride, begin, lo, hi, runs, j);
    }
}

void gather_columns(const double* X, int32_t p, const int32_t* rows, size_t n, const int32_t* features, size_t o,
                    bool consecutive, double* const* cols, size_t k0, size_t k1) {
    if (avx2_kernels()) return avx2::gather_columns(X, p, rows, n, features, o, consecutive, cols, k0, k1);
    tail::gather_columns(X, p, rows, n, features, o, cols, k0, k1);
}

void divide_column(double* column, const uint8_t* sides, size_t n, double* scratch) {
    // Every value is written to both places and only its own side's position
    // moves on, so no branch depends on the side; a left value is written at
    // or before the position it was read from.
    size_t left = 0, right = 0, k = 0;
    if (avx2_kernels()) {
        k = n - n % 4;
        left = avx2::divide_column_rows(column, sides, k, scratch, right);
    }
    for (; k < n; ++k) {
        const double v = column[k];
        const size_t r = sides[k];
        column[left] = v;
        scratch[right] = v;
        left += 1 - r;
        right += r;
    }
    std::copy(scratch, scratch + right, column + left);
}

void keep_side_values(double* column, const uint8_t* sides, size_t n, bool right) {
    // As divide_column does, every value is written and only its own side's
    // position moves on; a kept value is written at or before (left) or at or
    // after (right) the position it was read from.
    if (!right) {
        size_t w = 0, k = 0;
        if (avx2_kernels()) {
            k = n - n % 4;
            w = avx2::keep_left_rows(column, sides, k);
        }
        for (; k < n; ++k) {
            column[w] = column[k];
            w += 1 - static_cast<size_t>(sides[k]);
        }
        return;
    }
    size_t w = n, k = n;
    const size_t whole = avx2_kernels() ? n - n % 4 : 0;
    for (; k > whole; --k) {
        column[w - 1] = column[k - 1];
        w -= sides[k - 1];
    }
    if (whole > 0) avx2::keep_right_rows(column, sides, whole, w);
}

void column_run_bounds(const double* cols, size_t stride, size_t n, size_t o, float* lo, float* hi) {
    const size_t runs = bound_runs(n);
    for (size_t i = 0; i < o; ++i) {
        const double* x = cols + i * stride;
        for (size_t j = 0; j < runs; ++j) {
            const size_t begin = j * kBoundRows, len = std::min(kBoundRows, n - begin);
            double mn = std::numeric_limits<double>::infinity(), mx = -mn;
            if (avx2_kernels())
                avx2::column_range(x + begin, len, mn, mx);
            else
                tail::widen_value_range(x + begin, 0, len, mn, mx);
            lo[i * runs + j] = float_below(mn);
            hi[i * runs + j] = float_above(mx);
        }
    }
}

}  // namespace nimbrel
