// Hessian-weighted moments of two columns over a node's rows and the ridge
// fit of the Newton step on them, shared by the pair search and the lineage
// builder.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>

#include "learner/row_derivatives.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

struct PairMoments {
    double S0 = 0.0;   // sum h
    double T0 = 0.0;   // -sum g
    double S1 = 0.0;   // sum h x1
    double S2 = 0.0;   // sum h x2
    double S11 = 0.0;  // sum h x1 x1
    double S22 = 0.0;  // sum h x2 x2
    double S12 = 0.0;  // sum h x1 x2
    double T1 = 0.0;   // -sum g x1
    double T2 = 0.0;   // -sum g x2
};

// Adds the moments of rows [0, n) where neither value is NaN, in row order,
// to acc; called block after block of rows, the sums run over all the rows in
// order. Row k's second value is x2[k * kStride2].
template <size_t kStride2 = 1>
inline void add_masked_moments(const double* x1, const double* x2, const double* gs, const double* hs, size_t n,
                               PairMoments& acc) {
    // Rows with a NaN contribute exact zeros instead of being skipped, which
    // avoids a data-dependent branch. The sums are unchanged: each starts at
    // +0.0, so it can never be -0.0, and adding +0.0 leaves any other value
    // (NaN and infinities included) as it is.
    double S0 = acc.S0, T0 = acc.T0, S1 = acc.S1, S2 = acc.S2, S11 = acc.S11, S22 = acc.S22, S12 = acc.S12,
           T1 = acc.T1, T2 = acc.T2;
    for (size_t k = 0; k < n; ++k) {
        const double x = x1[k], y = x2[k * kStride2];
        const bool valid = !std::isnan(x) && !std::isnan(y);
        const double v1 = valid ? x : 0.0, v2 = valid ? y : 0.0;
        const double h = valid ? hs[k] : 0.0, g = valid ? gs[k] : 0.0;
        S0 += h;
        T0 -= g;
        S1 += h * v1;
        S2 += h * v2;
        S11 += h * v1 * v1;
        S22 += h * v2 * v2;
        S12 += h * v1 * v2;
        T1 -= g * v1;
        T2 -= g * v2;
    }
    acc = {S0, T0, S1, S2, S11, S22, S12, T1, T2};
}

// Moments over the rows where neither value is NaN, in row order.
inline PairMoments masked_pair_moments(const double* x1, const double* x2, const double* gs, const double* hs,
                                       size_t n) {
    PairMoments m;
    add_masked_moments(x1, x2, gs, hs, n, m);
    return m;
}

// add_masked_moments for two pairs at once, (x1a, x2a) and (x1b, x2b), one
// vector lane per pair: each lane performs exactly the operations of the
// one-pair loop, in the same order.
inline void add_masked_moments_x2(const double* x1a, const double* x2a, const double* x1b, const double* x2b,
                                  const double* gs, const double* hs, size_t n, PairMoments& a, PairMoments& b) {
#if defined(__SSE2__)
    __m128d S0 = _mm_set_pd(b.S0, a.S0), T0 = _mm_set_pd(b.T0, a.T0), S1 = _mm_set_pd(b.S1, a.S1),
            S2 = _mm_set_pd(b.S2, a.S2), S11 = _mm_set_pd(b.S11, a.S11), S22 = _mm_set_pd(b.S22, a.S22),
            S12 = _mm_set_pd(b.S12, a.S12), T1 = _mm_set_pd(b.T1, a.T1), T2 = _mm_set_pd(b.T2, a.T2);
    for (size_t k = 0; k < n; ++k) {
        const __m128d x1 = _mm_set_pd(x1b[k], x1a[k]);
        const __m128d x2 = _mm_set_pd(x2b[k], x2a[k]);
        const __m128d valid = _mm_cmpord_pd(x1, x2);  // neither value NaN
        const __m128d v1 = _mm_and_pd(valid, x1), v2 = _mm_and_pd(valid, x2);
        const __m128d h = _mm_and_pd(valid, _mm_set1_pd(hs[k]));
        const __m128d g = _mm_and_pd(valid, _mm_set1_pd(gs[k]));
        const __m128d hv1 = _mm_mul_pd(h, v1), hv2 = _mm_mul_pd(h, v2);
        S0 = _mm_add_pd(S0, h);
        T0 = _mm_sub_pd(T0, g);
        S1 = _mm_add_pd(S1, hv1);
        S2 = _mm_add_pd(S2, hv2);
        S11 = _mm_add_pd(S11, _mm_mul_pd(hv1, v1));
        S22 = _mm_add_pd(S22, _mm_mul_pd(hv2, v2));
        S12 = _mm_add_pd(S12, _mm_mul_pd(hv1, v2));
        T1 = _mm_sub_pd(T1, _mm_mul_pd(g, v1));
        T2 = _mm_sub_pd(T2, _mm_mul_pd(g, v2));
    }
    double lanes[9][2];
    const __m128d sums[9] = {S0, T0, S1, S2, S11, S22, S12, T1, T2};
    for (int i = 0; i < 9; ++i) _mm_storeu_pd(lanes[i], sums[i]);
    a = {lanes[0][0], lanes[1][0], lanes[2][0], lanes[3][0], lanes[4][0], lanes[5][0], lanes[6][0], lanes[7][0],
         lanes[8][0]};
    b = {lanes[0][1], lanes[1][1], lanes[2][1], lanes[3][1], lanes[4][1], lanes[5][1], lanes[6][1], lanes[7][1],
         lanes[8][1]};
#else
    add_masked_moments(x1a, x2a, gs, hs, n, a);
    add_masked_moments(x1b, x2b, gs, hs, n, b);
#endif
}

// Moments of one column over all of a node's rows, in row order; they serve
// every pair of two columns without NaN.
struct ColumnMoments {
    double shx = 0.0;   // sum h x
    double shxx = 0.0;  // sum h x x
    double ngx = 0.0;   // -sum g x
    double xmin = 0.0;  // smallest x
    double xmax = 0.0;  // largest x
};

// The moments of no rows yet: zero sums, extrema at +-infinity.
inline ColumnMoments empty_column_moments() {
    return {0.0, 0.0, 0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
}

// Adds rows [0, n) to m in row order; called block after block of rows, the
// moments run over all the rows in order.
inline void add_column_moments(const double* x, const double* gs, const double* hs, size_t n, ColumnMoments& m) {
    double shx = m.shx, shxx = m.shxx, ngx = m.ngx, xmin = m.xmin, xmax = m.xmax;
    for (size_t k = 0; k < n; ++k) {
        const double v = x[k], h = hs[k];
        shx += h * v;
        shxx += h * v * v;
        ngx -= gs[k] * v;
        if (v < xmin) xmin = v;
        if (v > xmax) xmax = v;
    }
    m = {shx, shxx, ngx, xmin, xmax};
}

// Node totals sum h and -sum g, in row order.
inline void node_totals(const RowDerivatives& d, double& Sh, double& Tg) {
    Sh = 0.0;
    Tg = 0.0;
    for (size_t k = 0; k < d.n; ++k) {
        Sh += d.h_at(k);
        Tg -= d.g_at(k);
    }
}

// The same totals from the node's sums G of its gradients and H of its
// hessians (each from +0.0 in list order), without a pass over the rows: Sh
// is H itself. Subtracting g from a running -s gives exactly the negation of
// s + g (rounding to nearest is symmetric), so while every running sum is
// finite Tg is -G, except that a zero total comes out +0.0 (x - x is +0.0,
// and the sum starts at +0.0). A finite G means every running sum was
// finite; otherwise the rows are summed.
inline void node_totals(double G, double H, const RowDerivatives& d, double& Sh, double& Tg) {
    if (!std::isfinite(G)) return node_totals(d, Sh, Tg);
    Sh = H;
    Tg = G == 0.0 ? 0.0 : -G;
}

// Pair moments of two columns without NaN from their column moments, the
// node totals and their cross moment S12.
inline PairMoments combine_moments(double Sh, double Tg, const ColumnMoments& a, const ColumnMoments& b,
                                   double S12) {
    return {Sh, Tg, a.shx, b.shx, a.shxx, b.shxx, S12, a.ngx, b.ngx};
}

// Adds the cross moments sum(hs * x1 * x2) over rows [0, n) of N column
// pairs to acc, in one pass over the rows; row k's second value of pair j is
// x2[j][k * kStride2]. Each sum runs in row order, so it equals the one-pair
// loop; taking several pairs per pass hides the latency of the running sums.
template <int N, size_t kStride2 = 1>
void add_cross_moments_of(const double* hs, size_t n, const double* const* x1, const double* const* x2, double* acc) {
    double s[N];
    for (int j = 0; j < N; ++j) s[j] = acc[j];
    for (size_t k = 0; k < n; ++k) {
        const double h = hs[k];
        for (int j = 0; j < N; ++j) s[j] += h * x1[j][k] * x2[j][k * kStride2];
    }
    for (int j = 0; j < N; ++j) acc[j] = s[j];
}

// The same for `count` pairs, 1 to 4.
inline void add_cross_moments(const double* hs, size_t n, const double* const* x1, const double* const* x2, int count,
                              double* acc) {
    switch (count) {
        case 1: add_cross_moments_of<1>(hs, n, x1, x2, acc); break;
        case 2: add_cross_moments_of<2>(hs, n, x1, x2, acc); break;
        case 3: add_cross_moments_of<3>(hs, n, x1, x2, acc); break;
        default: add_cross_moments_of<4>(hs, n, x1, x2, acc); break;
    }
}

// Weights (w1, w2) of the hessian-weighted, lambda-regularised least-squares
// fit with intercept of the Newton step -g/h on the two columns. False when
// the hessian mass or the determinant is below 1e-12.
inline bool ridge_weights(const PairMoments& m, double lambda, double& w1, double& w2) {
    if (m.S0 < 1e-12) return false;
    const double C11 = m.S11 - m.S1 * m.S1 / m.S0 + lambda;
    const double C22 = m.S22 - m.S2 * m.S2 / m.S0 + lambda;
    const double C12 = m.S12 - m.S1 * m.S2 / m.S0;
    const double det = C11 * C22 - C12 * C12;
    if (std::fabs(det) < 1e-12) return false;
    const double R1 = m.T1 - m.S1 * m.T0 / m.S0;
    const double R2 = m.T2 - m.S2 * m.T0 / m.S0;
    w1 = (C22 * R1 - C12 * R2) / det;
    w2 = (C11 * R2 - C12 * R1) / det;
    return true;
}

}  // namespace nimbrel
