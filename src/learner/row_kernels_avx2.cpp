#include "learner/row_kernels_avx2.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/avx2_target.h"
#include "base/numeric.h"
#include "learner/row_kernels.h"
#include "learner/row_kernels_tail.h"

namespace nimbrel::avx2 {

#if defined(NIMBREL_HAS_AVX2_FORMS)

namespace {

// z = x1 * u + x2 * t for four rows.
NIMBREL_AVX2 inline __m256d project4(const double* x1, const double* x2, __m256d u, __m256d t) {
    return _mm256_add_pd(_mm256_mul_pd(_mm256_loadu_pd(x1), u), _mm256_mul_pd(_mm256_loadu_pd(x2), t));
}

// Bins [0, last] of four quotients: truncated toward zero (out-of-range and
// NaN lanes give INT32_MIN, as the scalar conversion does), then clamped.
NIMBREL_AVX2 inline __m128i clamped_bins4(__m256d q, __m128i last) {
    return _mm_max_epi32(_mm_min_epi32(_mm256_cvttpd_epi32(q), last), _mm_setzero_si128());
}

// `missing` in the lanes of b where v is NaN.
NIMBREL_AVX2 inline __m128i nan_to4(__m128i b, __m256d v, __m128i missing) {
    // -1.0 converts to the all-ones integer, 0.0 to zero.
    const __m128i nan = _mm256_cvtpd_epi32(_mm256_and_pd(_mm256_cmp_pd(v, v, _CMP_UNORD_Q), _mm256_set1_pd(-1.0)));
    return _mm_blendv_epi8(b, missing, nan);
}

// The bins of four quotients (z - zmin) / width when zmin is at most every
// non-NaN z of the rows and width = (zmax - zmin) / B is finite, zmax at
// least every one: every non-NaN quotient is then in [0, B] (rounding is
// monotone, so it is at most (zmax - zmin) / width, within an ulp of B),
// and needs only the clamp to B - 1; a NaN truncates to INT_MIN, which as an
// unsigned number exceeds B, so an unsigned min makes it `missing`. The
// result equals nan_to4(clamped_bins4(q, last), z, missing).
NIMBREL_AVX2 inline __m128i ranged_bins4(__m256d q, __m128i last, __m128i missing) {
    return _mm_min_epu32(_mm_min_epi32(_mm256_cvttpd_epi32(q), last), missing);
}

// The moment sums of four pairs, one lane each, in registers.
struct Moments4 {
    __m256d S0, T0, S1, S2, S11, S22, S12, T1, T2;
};

// Adds row k of four pairs, first values a and second values b, one lane
// per pair: rows where either value is NaN add exact zeros.
NIMBREL_AVX2 inline void masked_moments_row4(__m256d a, __m256d b, const double* gs, const double* hs, size_t k,
                                             Moments4& s) {
    const __m256d valid = _mm256_cmp_pd(a, b, _CMP_ORD_Q);  // neither value NaN
    const __m256d v1 = _mm256_and_pd(valid, a), v2 = _mm256_and_pd(valid, b);
    const __m256d h = _mm256_and_pd(valid, _mm256_broadcast_sd(hs + k));
    const __m256d g = _mm256_and_pd(valid, _mm256_broadcast_sd(gs + k));
    const __m256d hv1 = _mm256_mul_pd(h, v1), hv2 = _mm256_mul_pd(h, v2);
    s.S0 = _mm256_add_pd(s.S0, h);
    s.T0 = _mm256_sub_pd(s.T0, g);
    s.S1 = _mm256_add_pd(s.S1, hv1);
    s.S2 = _mm256_add_pd(s.S2, hv2);
    s.S11 = _mm256_add_pd(s.S11, _mm256_mul_pd(hv1, v1));
    s.S22 = _mm256_add_pd(s.S22, _mm256_mul_pd(hv2, v2));
    s.S12 = _mm256_add_pd(s.S12, _mm256_mul_pd(hv1, v2));
    s.T1 = _mm256_sub_pd(s.T1, _mm256_mul_pd(g, v1));
    s.T2 = _mm256_sub_pd(s.T2, _mm256_mul_pd(g, v2));
}

template <bool kSharedFirst>
NIMBREL_AVX2 inline void masked_moments4(const double* const* x1, const double* const* x2, const double* gs,
                                         const double* hs, size_t n, Moments4& s) {
    for (size_t k = 0; k < n; ++k) {
        const __m256d a = kSharedFirst ? _mm256_broadcast_sd(x1[0] + k)
                                       : _mm256_set_pd(x1[3][k], x1[2][k], x1[1][k], x1[0][k]);
        masked_moments_row4(a, _mm256_set_pd(x2[3][k], x2[2][k], x2[1][k], x2[0][k]), gs, hs, k, s);
    }
}

// The sums of the pairs *acc[j], lane j, lanes from `count` on repeating
// the first pair; and back.
NIMBREL_AVX2 inline Moments4 load_moments4(const PairMoments* const* acc, int count) {
    alignas(32) double in[9][4];
    for (int j = 0; j < 4; ++j) {
        const PairMoments& m = *acc[j < count ? j : 0];
        const double v[9] = {m.S0, m.T0, m.S1, m.S2, m.S11, m.S22, m.S12, m.T1, m.T2};
        for (int i = 0; i < 9; ++i) in[i][j] = v[i];
    }
    return {_mm256_load_pd(in[0]), _mm256_load_pd(in[1]), _mm256_load_pd(in[2]),
            _mm256_load_pd(in[3]), _mm256_load_pd(in[4]), _mm256_load_pd(in[5]),
            _mm256_load_pd(in[6]), _mm256_load_pd(in[7]), _mm256_load_pd(in[8])};
}

NIMBREL_AVX2 inline void store_moments4(const Moments4& s, int count, PairMoments* const* acc) {
    alignas(32) double out[9][4];
    const __m256d sums[9] = {s.S0, s.T0, s.S1, s.S2, s.S11, s.S22, s.S12, s.T1, s.T2};
    for (int i = 0; i < 9; ++i) _mm256_store_pd(out[i], sums[i]);
    for (int j = 0; j < count; ++j)
        *acc[j] = {out[0][j], out[1][j], out[2][j], out[3][j], out[4][j], out[5][j], out[6][j], out[7][j], out[8][j]};
}

// Four columns' values at row k, one lane each.
NIMBREL_AVX2 inline __m256d lanes4(const double* const* x, size_t k) {
    return _mm256_set_pd(x[3][k], x[2][k], x[1][k], x[0][k]);
}

}  // namespace

NIMBREL_AVX2 void column_moments_group(const double* const* x, const double* gs, const double* hs, size_t n,
                                       int count, ColumnMoments* const* out) {
    const double* c[4];
    for (int j = 0; j < 4; ++j) c[j] = x[j < count ? j : 0];
    // Each lane resumes its column's sums; a lane beyond `count` repeats
    // column 0 and is dropped at the end.
    const ColumnMoments* m[4];
    for (int j = 0; j < 4; ++j) m[j] = out[j < count ? j : 0];
    __m256d shx = _mm256_set_pd(m[3]->shx, m[2]->shx, m[1]->shx, m[0]->shx);
    __m256d shxx = _mm256_set_pd(m[3]->shxx, m[2]->shxx, m[1]->shxx, m[0]->shxx);
    __m256d ngx = _mm256_set_pd(m[3]->ngx, m[2]->ngx, m[1]->ngx, m[0]->ngx);
    __m256d xmin = _mm256_set_pd(m[3]->xmin, m[2]->xmin, m[1]->xmin, m[0]->xmin);
    __m256d xmax = _mm256_set_pd(m[3]->xmax, m[2]->xmax, m[1]->xmax, m[0]->xmax);
    for (size_t k = 0; k < n; ++k) {
        const __m256d v = lanes4(c, k), h = _mm256_broadcast_sd(hs + k);
        const __m256d hv = _mm256_mul_pd(h, v);
        shx = _mm256_add_pd(shx, hv);
        shxx = _mm256_add_pd(shxx, _mm256_mul_pd(hv, v));
        ngx = _mm256_sub_pd(ngx, _mm256_mul_pd(_mm256_broadcast_sd(gs + k), v));
        // v < xmin ? v : xmin, and v > xmax ? v : xmax, lane by lane.
        xmin = _mm256_min_pd(v, xmin);
        xmax = _mm256_max_pd(v, xmax);
    }
    alignas(32) double r[5][4];
    _mm256_store_pd(r[0], shx);
    _mm256_store_pd(r[1], shxx);
    _mm256_store_pd(r[2], ngx);
    _mm256_store_pd(r[3], xmin);
    _mm256_store_pd(r[4], xmax);
    for (int j = 0; j < count; ++j) *out[j] = {r[0][j], r[1][j], r[2][j], r[3][j], r[4][j]};
}

template <bool kNan>
NIMBREL_AVX2 void widen_range4(const double* x1, const double* x2, double u, double t, size_t n, double& zmin,
                               double& zmax, bool& any_nan) {
    double lo = zmin, hi = zmax;
    size_t k = 0;
    const __m256d uu = _mm256_set1_pd(u), tt = _mm256_set1_pd(t);
    __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi), vnan = _mm256_setzero_pd();
    for (; k + 4 <= n; k += 4) {
        const __m256d v = project4(x1 + k, x2 + k, uu, tt);
        if (kNan) vnan = _mm256_or_pd(vnan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
        vlo = _mm256_min_pd(v, vlo);  // the second operand when v is NaN
        vhi = _mm256_max_pd(v, vhi);
    }
    fold_range4(vlo, vhi, lo, hi);
    bool nan = _mm256_movemask_pd(vnan) != 0;
    tail::widen_projection_range(x1, x2, u, t, k, n, lo, hi, nan);
    zmin = lo;
    zmax = hi;
    if (kNan) any_nan = any_nan || nan;
}

NIMBREL_AVX2 void widen_projection_range(const double* x1, const double* x2, double u, double t, size_t n,
                                         double& zmin, double& zmax, bool* any_nan) {
    bool unused = false;
    if (any_nan)
        widen_range4<true>(x1, x2, u, t, n, zmin, zmax, *any_nan);
    else
        widen_range4<false>(x1, x2, u, t, n, zmin, zmax, unused);
}

namespace {

// The corners of runs' boxes of values toward -infinity and toward
// +infinity along (u, t), from the runs' bounds of the two columns: four
// runs at a time, as tail::run_corner_projections does one.
struct RunCorners {
    const float *a_lo, *a_hi, *b_lo, *b_hi;

    RunCorners(const float* lo1, const float* hi1, const float* lo2, const float* hi2, double u, double t)
        : a_lo(u >= 0 ? lo1 : hi1), a_hi(u >= 0 ? hi1 : lo1), b_lo(t >= 0 ? lo2 : hi2), b_hi(t >= 0 ? hi2 : lo2) {}

    // The projections a * u + b * t of the two corners of runs j to j + 3.
    NIMBREL_AVX2 void project4(size_t j, __m256d u, __m256d t, __m256d& zl, __m256d& zh) const {
        zl = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a_lo + j)), u),
                           _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(b_lo + j)), t));
        zh = _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(a_hi + j)), u),
                           _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(b_hi + j)), t));
    }
};

}  // namespace

NIMBREL_AVX2 void widen_projection_range_runs(const double* x1, const double* x2, const float* lo1, const float* hi1,
                                              const float* lo2, const float* hi2, double u, double t, size_t n,
                                              double& zmin, double& zmax) {
    const __m256d uu = _mm256_set1_pd(u), tt = _mm256_set1_pd(t);
    double lo = zmin, hi = zmax;
    const RunCorners c(lo1, hi1, lo2, hi2, u, t);
    const size_t runs = bound_runs(n);
    for (size_t j0 = 0; j0 < runs; j0 += 4) {
        const size_t j1 = std::min(runs, j0 + 4);
        // Four runs' corners at once, against the range as it stands before
        // them: a range only widens, so a run found inside it stays inside.
        // Fewer than four runs are tested one by one below.
        int inside = 0;
        if (j1 - j0 == 4) {
            __m256d zl, zh;
            c.project4(j0, uu, tt, zl, zh);
            inside = _mm256_movemask_pd(_mm256_and_pd(_mm256_cmp_pd(zl, _mm256_set1_pd(lo), _CMP_GE_OQ),
                                                      _mm256_cmp_pd(zh, _mm256_set1_pd(hi), _CMP_LE_OQ)));
            if (inside == 0xF) continue;
        }
        for (size_t j = j0; j < j1; ++j) {
            if ((inside >> (j - j0)) & 1) continue;
            if (j1 - j0 < 4 && tail::run_inside(lo1, hi1, lo2, hi2, j, u, t, lo, hi)) continue;
            const size_t r0 = j * kBoundRows;
            bool unused = false;
            widen_range4<false>(x1 + r0, x2 + r0, u, t, std::min(kBoundRows, n - r0), lo, hi, unused);
        }
    }
    zmin = lo;
    zmax = hi;
}

NIMBREL_AVX2 void widen_scaled_projection_range_runs(const double* x, const double* y, const float* lo1,
                                                     const float* hi1, const float* lo2, const float* hi2, double wx,
                                                     double wy, double norm, size_t n, bool clean, double& zmin,
                                                     double& zmax, bool& any_nan) {
    const __m256d ww = _mm256_set1_pd(wx), vv = _mm256_set1_pd(wy), dd = _mm256_set1_pd(norm);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d ninf = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    double lo = zmin, hi = zmax;
    bool nan = any_nan;
    const RunCorners c(lo1, hi1, lo2, hi2, wx, wy);
    const size_t runs = bound_runs(n);
    for (size_t j0 = 0; j0 < runs; j0 += 4) {
        const size_t j1 = std::min(runs, j0 + 4);
        // Four runs' corners at once, against the range as it stands before
        // them (see widen_projection_range_runs); fewer than four runs are
        // tested one by one below.
        const bool may_pass = clean || nan;
        int inside = 0;
        if (may_pass && j1 - j0 == 4) {
            __m256d zl, zh;
            c.project4(j0, ww, vv, zl, zh);
            zl = _mm256_div_pd(zl, dd);
            zh = _mm256_div_pd(zh, dd);
            const __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(zl, _mm256_set1_pd(lo), _CMP_GE_OQ),
                                                   _mm256_cmp_pd(zh, _mm256_set1_pd(hi), _CMP_LE_OQ));
            const __m256d finite =
                _mm256_and_pd(_mm256_cmp_pd(zl, ninf, _CMP_GT_OQ), _mm256_cmp_pd(zh, inf, _CMP_LT_OQ));
            inside = _mm256_movemask_pd(_mm256_and_pd(in_range, finite));
            if (inside == 0xF) continue;
        }
        for (size_t j = j0; j < j1; ++j) {
            if ((inside >> (j - j0)) & 1) continue;
            if (may_pass && j1 - j0 < 4 && tail::scaled_run_inside(lo1, hi1, lo2, hi2, j, wx, wy, norm, lo, hi))
                continue;
            // The run's range of dividends, then of quotients (see
            // widen_scaled_projection_range).
            const size_t r0 = j * kBoundRows;
            double dlo = std::numeric_limits<double>::infinity(), dhi = -dlo;
            widen_range4<true>(x + r0, y + r0, wx, wy, std::min(kBoundRows, n - r0), dlo, dhi, nan);
            const double qlo = dlo / norm, qhi = dhi / norm;
            lo = qlo < lo ? qlo : lo;
            hi = qhi > hi ? qhi : hi;
        }
    }
    zmin = lo;
    zmax = hi;
    any_nan = nan;
}

namespace {

// The bins of four quotients q of projections z: by ranged_bins4 when the
// range allows it (kRanged), otherwise clamped, with `missing` for a NaN z
// when missing_bin holds.
template <bool kRanged>
NIMBREL_AVX2 inline __m128i bins4(__m256d q, __m256d z, __m128i last, __m128i missing, bool missing_bin) {
    if (kRanged) return ranged_bins4(q, last, missing);
    const __m128i b = clamped_bins4(q, last);
    return missing_bin ? nan_to4(b, z, missing) : b;
}

// Rows [0, n - n % 4) of projected_bin_indices; returns their number.
template <bool kRanged>
NIMBREL_AVX2 size_t projected_bins_rows(const double* x1, const double* x2, double u, double t, double zmin,
                                        double width, int32_t B, size_t n, int32_t* idx) {
    const __m256d uu = _mm256_set1_pd(u), tt = _mm256_set1_pd(t), lo = _mm256_set1_pd(zmin),
                  w = _mm256_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d z = project4(x1 + k, x2 + k, uu, tt);
        const __m128i b = bins4<kRanged>(_mm256_div_pd(_mm256_sub_pd(z, lo), w), z, last, missing, true);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(b, b));
    }
    return k;
}

// Rows [0, n - n % 4) of scaled_projection_bin_indices; returns their number.
template <bool kRanged>
NIMBREL_AVX2 size_t scaled_projection_bins_rows(const double* x, const double* y, double wx, double wy, double norm,
                                                double zmin, double width, int32_t B, bool missing_bin, size_t n,
                                                int32_t* idx) {
    const __m256d a = _mm256_set1_pd(wx), b = _mm256_set1_pd(wy), d = _mm256_set1_pd(norm);
    const __m256d lo = _mm256_set1_pd(zmin), w = _mm256_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d z = _mm256_div_pd(project4(x + k, y + k, a, b), d);
        const __m128i bins = bins4<kRanged>(_mm256_div_pd(_mm256_sub_pd(z, lo), w), z, last, missing, missing_bin);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(bins, bins));
    }
    return k;
}

// The lineage builder's bin index divides twice per row: z = s / norm, then
// (z - zmin) / width. Multiplying by the two reciprocals instead gives a
// quotient q' within a known distance E of the exact one q; when q' - margin
// and q' + margin (margin > E plus their rounding) truncate to the same bin,
// q lies strictly between them and truncates to that bin too, and the four
// rows of a vector take the divisions only when some row falls that close to
// a bin boundary.
//
// The bound: with u = 2^-53, |z' - z| <= 3.01 u |z| (one rounding in z, the
// reciprocal's and the product's in z'); the subtraction from zmin and the
// last product add u |z - zmin| and 2.01 u |q| apiece, and |z - zmin| <=
// width * B (1 + 3u). With Z = |zmin| + width * (B + 1) >= |z| for every
// non-NaN z of the rows, E <= u (3.02 Z / width + 5.1 B + 1) plus terms
// below 2^-100 (reciprocals and products stay normal under the conditions
// below), so margin = 2^-48 (Z / width + 3 B + 3) exceeds E by more than the
// rounding of q' +- margin (at most half an ulp of B + 2). A NaN z gives NaN
// quotients on both sides, which truncate alike, as the division's NaN does.
//
// True, with the margin, when the form applies: norm and width well inside
// the normal doubles, Z far from overflow, and a margin small enough that
// rows rarely come within it of a boundary.
inline bool product_margin(double norm, double zmin, double width, int32_t B, double& margin) {
    if (!(norm >= 0x1p-1000 && norm <= 0x1p1000 && width >= 0x1p-900 && width <= 0x1p1000)) return false;
    const double z_bound = std::fabs(zmin) + width * (B + 1.0);
    if (!(z_bound <= 0x1p1000)) return false;
    margin = 0x1p-48 * (z_bound / width + 3.0 * B + 3.0);
    return margin <= 0x1p-12;
}

// Rows [0, n - n % 4) of scaled_projection_bin_indices by reciprocals (see
// product_margin), width finite; returns their number.
NIMBREL_AVX2 size_t product_bins_rows(const double* x, const double* y, double wx, double wy, double norm,
                                      double zmin, double width, int32_t B, double margin, size_t n, int32_t* idx) {
    const __m256d a = _mm256_set1_pd(wx), b = _mm256_set1_pd(wy), d = _mm256_set1_pd(norm);
    const __m256d lo = _mm256_set1_pd(zmin), w = _mm256_set1_pd(width);
    const __m256d rn = _mm256_set1_pd(1.0 / norm), rw = _mm256_set1_pd(1.0 / width), m = _mm256_set1_pd(margin);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d s = project4(x + k, y + k, a, b);
        const __m256d q = _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(s, rn), lo), rw);
        const __m128i below = _mm256_cvttpd_epi32(_mm256_sub_pd(q, m));
        const __m128i above = _mm256_cvttpd_epi32(_mm256_add_pd(q, m));
        __m128i bins;
        if (_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(below, above))) == 0xF)
            bins = _mm_min_epu32(_mm_min_epi32(below, last), missing);
        else
            bins = ranged_bins4(_mm256_div_pd(_mm256_sub_pd(_mm256_div_pd(s, d), lo), w), last, missing);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(bins, bins));
    }
    return k;
}

}  // namespace

// Both take the ranged bins while the width is finite. A wider range than
// the doubles reach (width infinite) may give a NaN or huge quotient where z
// is not NaN, and keeps the full clamp. Without missing_bin no z is NaN, so
// the ranged form's unsigned min changes nothing there.
NIMBREL_AVX2 void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin,
                                        double width, int32_t B, size_t n, int32_t* idx) {
    const size_t k = std::isfinite(width) ? projected_bins_rows<true>(x1, x2, u, t, zmin, width, B, n, idx)
                                          : projected_bins_rows<false>(x1, x2, u, t, zmin, width, B, n, idx);
    tail::projected_bin_indices(x1, x2, u, t, zmin, width, B, k, n, idx);
}

NIMBREL_AVX2 void scaled_projection_bin_indices(const double* x, const double* y, double wx, double wy, double norm,
                                                double zmin, double width, int32_t B, bool missing_bin, size_t n,
                                                int32_t* idx) {
    size_t k;
    double margin;
    if (!std::isfinite(width))
        k = scaled_projection_bins_rows<false>(x, y, wx, wy, norm, zmin, width, B, missing_bin, n, idx);
    else if (product_margin(norm, zmin, width, B, margin))
        k = product_bins_rows(x, y, wx, wy, norm, zmin, width, B, margin, n, idx);
    else
        k = scaled_projection_bins_rows<true>(x, y, wx, wy, norm, zmin, width, B, missing_bin, n, idx);
    tail::scaled_projection_bin_indices(x, y, wx, wy, norm, zmin, width, B, missing_bin, k, n, idx);
}

NIMBREL_AVX2 void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo,
                                     double scale, int32_t NB, size_t n, int32_t* idx) {
    size_t k = 0;
    const __m256d uu = _mm256_set1_pd(u), tt = _mm256_set1_pd(t), lo = _mm256_set1_pd(zlo),
                  sc = _mm256_set1_pd(scale);
    const __m128i last = _mm_set1_epi32(NB - 1);
    for (; k + 4 <= n; k += 4) {
        const __m256d z = project4(x1 + k, x2 + k, uu, tt);
        const __m128i b = clamped_bins4(_mm256_mul_pd(_mm256_sub_pd(z, lo), sc), last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(b, b));
    }
    tail::scaled_bin_indices(x1, x2, u, t, zlo, scale, NB, k, n, idx);
}

NIMBREL_AVX2 void add_masked_moments_group(const double* const* x1, const double* const* x2, const double* gs,
                                           const double* hs, size_t n, int count, PairMoments* const* acc) {
    // Lanes beyond `count` repeat the first pair; their sums are dropped.
    const double* c1[4];
    const double* c2[4];
    for (int j = 0; j < 4; ++j) {
        c1[j] = x1[j < count ? j : 0];
        c2[j] = x2[j < count ? j : 0];
    }
    Moments4 s = load_moments4(acc, count);
    if (c1[1] == c1[0] && c1[2] == c1[0] && c1[3] == c1[0])
        masked_moments4<true>(c1, c2, gs, hs, n, s);
    else
        masked_moments4<false>(c1, c2, gs, hs, n, s);
    store_moments4(s, count, acc);
}

NIMBREL_AVX2 void add_masked_moments_block(const double* const* x, const double* gs, const double* hs, size_t n,
                                           PairMoments* const* acc) {
    const double *c0 = x[0], *c1 = x[1], *c2 = x[2], *c3 = x[3];
    // A lane whose pair is not summed here works on scratch sums, dropped.
    PairMoments unused[4];
    PairMoments* lanes[4];
    if (acc[0] || acc[1] || acc[2] || acc[3]) {
        // Pairs (0, 1), (0, 2), (0, 3), (1, 2): first values from columns
        // 0, 0, 0, 1, second values from columns 1, 2, 3, 2.
        for (int j = 0; j < 4; ++j) lanes[j] = acc[j] ? acc[j] : &unused[j];
        Moments4 s = load_moments4(lanes, 4);
        for (size_t k = 0; k < n; ++k) {
            const __m256d b0 = _mm256_broadcast_sd(c0 + k), b1 = _mm256_broadcast_sd(c1 + k),
                          b2 = _mm256_broadcast_sd(c2 + k), b3 = _mm256_broadcast_sd(c3 + k);
            masked_moments_row4(_mm256_blend_pd(b0, b1, 0x8), _mm256_blend_pd(_mm256_blend_pd(b2, b1, 0x1), b3, 0x4),
                                gs, hs, k, s);
        }
        store_moments4(s, 4, lanes);
    }
    if (acc[4] || acc[5]) {
        // Pairs (1, 3), (2, 3) in the first two lanes: first values from
        // columns 1, 2, second values from column 3; the other two lanes
        // repeat the first two.
        for (int j = 0; j < 4; ++j) lanes[j] = j < 2 && acc[4 + j] ? acc[4 + j] : &unused[j];
        Moments4 s = load_moments4(lanes, 4);
        for (size_t k = 0; k < n; ++k) {
            const __m256d b1 = _mm256_broadcast_sd(c1 + k), b2 = _mm256_broadcast_sd(c2 + k);
            masked_moments_row4(_mm256_blend_pd(b1, b2, 0xA), _mm256_broadcast_sd(c3 + k), gs, hs, k, s);
        }
        store_moments4(s, 4, lanes);
    }
}

NIMBREL_AVX2 void add_masked_moments_quad(const double* x1, const double* x2q, const double* gs, const double* hs,
                                          size_t n, PairMoments* const* acc) {
    Moments4 s = load_moments4(acc, 4);
    for (size_t k = 0; k < n; ++k)
        masked_moments_row4(_mm256_broadcast_sd(x1 + k), _mm256_loadu_pd(x2q + 4 * k), gs, hs, k, s);
    store_moments4(s, 4, acc);
}

namespace {

// add_cross_moments_quads for N quads, N known when compiling so that each
// quad's sums stay in a register of their own.
template <int N>
NIMBREL_AVX2 void cross_quads(const double* const* x1, const double* x2q, const double* hs, size_t n,
                              double* const* acc) {
    __m256d s[N];
    for (int j = 0; j < N; ++j) s[j] = _mm256_loadu_pd(acc[j]);
    for (size_t k = 0; k < n; ++k) {
        const __m256d h = _mm256_broadcast_sd(hs + k), x2 = _mm256_loadu_pd(x2q + 4 * k);
        for (int j = 0; j < N; ++j)
            s[j] = _mm256_add_pd(s[j], _mm256_mul_pd(_mm256_mul_pd(h, _mm256_broadcast_sd(x1[j] + k)), x2));
    }
    for (int j = 0; j < N; ++j) _mm256_storeu_pd(acc[j], s[j]);
}

}  // namespace

NIMBREL_AVX2 void add_cross_moments_quads(const double* const* x1, const double* x2q, const double* hs, size_t n,
                                          int count, double* const* acc) {
    switch (count) {
        case 1: cross_quads<1>(x1, x2q, hs, n, acc); break;
        case 2: cross_quads<2>(x1, x2q, hs, n, acc); break;
        case 3: cross_quads<3>(x1, x2q, hs, n, acc); break;
        default: cross_quads<4>(x1, x2q, hs, n, acc); break;
    }
}

NIMBREL_AVX2 void interleave_columns4(const double* const* x, size_t n, double* out) {
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // Rows k to k + 3 of the four columns, transposed.
        __m256d t[4];
        transpose4(_mm256_loadu_pd(x[0] + k), _mm256_loadu_pd(x[1] + k), _mm256_loadu_pd(x[2] + k),
                   _mm256_loadu_pd(x[3] + k), t);
        for (size_t j = 0; j < 4; ++j) _mm256_storeu_pd(out + 4 * k + 4 * j, t[j]);
    }
    for (; k < n; ++k)
        for (int j = 0; j < 4; ++j) out[4 * k + j] = x[j][k];
}

#else

// Never called: avx2_kernels() is false where the AVX2 forms are not built.
void widen_projection_range_runs(const double*, const double*, const float*, const float*, const float*,
                                 const float*, double, double, size_t, double&, double&) {}
void widen_projection_range(const double*, const double*, double, double, size_t, double&, double&, bool*) {}
void widen_scaled_projection_range_runs(const double*, const double*, const float*, const float*, const float*,
                                        const float*, double, double, double, size_t, bool, double&, double&, bool&) {}
void projected_bin_indices(const double*, const double*, double, double, double, double, int32_t, size_t, int32_t*) {}
void scaled_projection_bin_indices(const double*, const double*, double, double, double, double, double, int32_t, bool,
                                   size_t, int32_t*) {}
void scaled_bin_indices(const double*, const double*, double, double, double, double, int32_t, size_t, int32_t*) {}
void add_masked_moments_group(const double* const*, const double* const*, const double*, const double*, size_t, int,
                              PairMoments* const*) {}
void column_moments_group(const double* const*, const double*, const double*, size_t, int, ColumnMoments* const*) {}
void add_masked_moments_block(const double* const*, const double*, const double*, size_t, PairMoments* const*) {}
void add_masked_moments_quad(const double*, const double*, const double*, const double*, size_t, PairMoments* const*) {}
void add_cross_moments_quads(const double* const*, const double*, const double*, size_t, int, double* const*) {}
void interleave_columns4(const double* const*, size_t, double*) {}

#endif

}  // namespace nimbrel::avx2
