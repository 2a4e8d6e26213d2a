// The row kernels one row at a time: the rows a vector form leaves over at the
// end of a block, and the definition every vector lane reproduces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/numeric.h"
#include "learner/row_kernels.h"
#include "learner/row_prefetch.h"

namespace nimbrel::tail {

// Rows [k, n) of widen_projection_range; nan is set when some projection is
// NaN.
inline void widen_projection_range(const double* x1, const double* x2, double u, double t, size_t k, size_t n,
                                   double& lo, double& hi, bool& nan) {
    for (; k < n; ++k) {
        const double v = x1[k] * u + x2[k] * t;
        nan = nan || v != v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
}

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

// Rows [k, n) of projected_bin_indices.
inline void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin, double width,
                                  int32_t B, size_t k, size_t n, int32_t* idx) {
    for (; k < n; ++k) {
        const double z = x1[k] * u + x2[k] * t;
        idx[k] = z != z ? B : clamp_bin((z - zmin) / width, B);
    }
}

// The projections zl = a * u + b * t and zh of the corners of run j's box of
// values (bounds lo1, hi1 of the first column and lo2, hi2 of the second)
// toward -infinity and toward +infinity along (u, t): rounding is monotone,
// so every projection of the run's rows lies between them.
inline void run_corner_projections(const float* lo1, const float* hi1, const float* lo2, const float* hi2, size_t j,
                                   double u, double t, double& zl, double& zh) {
    const double a_lo = u >= 0 ? lo1[j] : hi1[j], a_hi = u >= 0 ? hi1[j] : lo1[j];
    const double b_lo = t >= 0 ? lo2[j] : hi2[j], b_hi = t >= 0 ? hi2[j] : lo2[j];
    zl = a_lo * u + b_lo * t;
    zh = a_hi * u + b_hi * t;
}

// Whether every projection x * u + y * t of run j lies inside [lo, hi]
// (never with a NaN bound).
inline bool run_inside(const float* lo1, const float* hi1, const float* lo2, const float* hi2, size_t j, double u,
                       double t, double lo, double hi) {
    double zl, zh;
    run_corner_projections(lo1, hi1, lo2, hi2, j, u, t, zl, zh);
    return zl >= lo && zh <= hi;
}

// Whether run j projects by (x * wx + y * wy) / norm, norm finite and
// positive, to finite values inside [lo, hi] (never with a NaN corner).
inline bool scaled_run_inside(const float* lo1, const float* hi1, const float* lo2, const float* hi2, size_t j,
                              double wx, double wy, double norm, double lo, double hi) {
    double zl, zh;
    run_corner_projections(lo1, hi1, lo2, hi2, j, wx, wy, zl, zh);
    zl = zl / norm;
    zh = zh / norm;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return zl >= lo && zh <= hi && zl > -kInf && zh < kInf;
}

// Rows [k, n) of widen_scaled_projection_range.
inline void widen_scaled_projection_range(const double* x, const double* y, double wx, double wy, double norm,
                                          size_t k, size_t n, double& lo, double& hi, bool& nan) {
    for (; k < n; ++k) {
        const double v = (x[k] * wx + y[k] * wy) / norm;
        nan = nan || v != v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
}

// Rows [k, n) of scaled_projection_bin_indices.
inline void scaled_projection_bin_indices(const double* x, const double* y, double wx, double wy, double norm,
                                          double zmin, double width, int32_t B, bool missing_bin, size_t k, size_t n,
                                          int32_t* idx) {
    for (; k < n; ++k) {
        const double z = (x[k] * wx + y[k] * wy) / norm;
        idx[k] = missing_bin && z != z ? B : clamp_bin((z - zmin) / width, B);
    }
}

// Rows [k, n) of scaled_bin_indices.
inline void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo, double scale,
                               int32_t NB, size_t k, size_t n, int32_t* idx) {
    for (; k < n; ++k) idx[k] = clamp_bin(((x2[k] * t + x1[k] * u) - zlo) * scale, NB);
}

}  // namespace nimbrel::tail
