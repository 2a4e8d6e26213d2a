// The row kernels one row at a time: the rows a vector form leaves over at the
// end of a block, and the definition every vector lane reproduces.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "base/numeric.h"
#include "learner/row_kernels.h"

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

// Rows [k, n) of projected_bin_indices.
inline void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin, double width,
                                  int32_t B, size_t k, size_t n, int32_t* idx) {
    for (; k < n; ++k) {
        const double z = x1[k] * u + x2[k] * t;
        idx[k] = 2 * (z != z ? B : clamp_bin((z - zmin) / width, B));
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
        idx[k] = 2 * (missing_bin && z != z ? B : clamp_bin((z - zmin) / width, B));
    }
}

// Rows [k, n) of scaled_bin_indices.
inline void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo, double scale,
                               int32_t NB, size_t k, size_t n, int32_t* idx) {
    for (; k < n; ++k) idx[k] = 2 * clamp_bin(((x2[k] * t + x1[k] * u) - zlo) * scale, NB);
}

}  // namespace nimbrel::tail
