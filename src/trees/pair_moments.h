// Hessian-weighted moments of two columns over a node's rows and the ridge
// fit of the Newton step on them, shared by the pair search and the lineage
// builder.
#pragma once

#include <cmath>
#include <cstddef>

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

// Moments over the rows where neither value is NaN, in row order.
inline PairMoments masked_pair_moments(const double* x1, const double* x2, const double* gs, const double* hs,
                                       size_t n) {
    // Rows with a NaN contribute exact zeros instead of being skipped, which
    // avoids a data-dependent branch. The sums are unchanged: each starts at
    // +0.0, so it can never be -0.0, and adding +0.0 leaves any other value
    // (NaN and infinities included) as it is.
    double S0 = 0.0, T0 = 0.0, S1 = 0.0, S2 = 0.0, S11 = 0.0, S22 = 0.0, S12 = 0.0, T1 = 0.0, T2 = 0.0;
    for (size_t k = 0; k < n; ++k) {
        const bool valid = !std::isnan(x1[k]) && !std::isnan(x2[k]);
        const double v1 = valid ? x1[k] : 0.0, v2 = valid ? x2[k] : 0.0;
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
    PairMoments m;
    m.S0 = S0;
    m.T0 = T0;
    m.S1 = S1;
    m.S2 = S2;
    m.S11 = S11;
    m.S22 = S22;
    m.S12 = S12;
    m.T1 = T1;
    m.T2 = T2;
    return m;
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
