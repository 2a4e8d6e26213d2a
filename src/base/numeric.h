// Small numeric helpers shared by the training code.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

// Truncation of a double toward zero into an int32 with the x86 conversion
// result for values that do not fit (NaN, infinities, out of range):
// INT32_MIN. Defined behaviour everywhere, identical to the hardware cast
// wherever that cast is defined.
inline int32_t trunc_to_int(double v) {
#if defined(__SSE2__)
    return _mm_cvttsd_si32(_mm_set_sd(v));
#else
    if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
    return INT32_MIN;
#endif
}

// Bin index of a scaled position: truncated toward zero, clamped to [0, nb).
inline int32_t clamp_bin(double v, int32_t nb) {
    int32_t b = trunc_to_int(v);
    if (b >= nb) b = nb - 1;
    if (b < 0) b = 0;
    return b;
}

// The largest float at most v, and the smallest float at least v (v not NaN).
inline float float_below(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) > v ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
}
inline float float_above(double v) {
    const float f = static_cast<float>(v);
    return static_cast<double>(f) < v ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
}

// Largest of v[0 .. K-1], scanning from v[0]; a NaN entry after the first
// never becomes the maximum. Requires K >= 1.
inline double row_max(const double* v, int64_t K) {
    double m = v[0];
    for (int64_t k = 1; k < K; ++k)
        if (v[k] > m) m = v[k];
    return m;
}

// Newton value clamped into [lo, hi]; a NaN value stays NaN.
inline double clamp_value(double v, double lo, double hi) {
    if (lo > v) return lo;
    return hi < v ? hi : v;
}

}  // namespace nimbrel
