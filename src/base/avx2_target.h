// Functions compiled for AVX2 inside a build that targets SSE2: each carries
// NIMBREL_AVX2 and runs only where avx2_kernels() (cpu_features.h) holds.
// NIMBREL_HAS_AVX2_FORMS tells whether this compiler builds such functions.
#pragma once

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define NIMBREL_AVX2 __attribute__((target("avx2")))
#define NIMBREL_HAS_AVX2_FORMS 1
#endif

#if defined(NIMBREL_HAS_AVX2_FORMS)
// Four vectors of four doubles transposed: lane j of t[i] is lane i of the
// j-th of a, b, c, d (rows of four values become columns and back).
NIMBREL_AVX2 inline void transpose4(__m256d a, __m256d b, __m256d c, __m256d d, __m256d* t) {
    const __m256d t0 = _mm256_unpacklo_pd(a, b), t1 = _mm256_unpackhi_pd(a, b);
    const __m256d t2 = _mm256_unpacklo_pd(c, d), t3 = _mm256_unpackhi_pd(c, d);
    t[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    t[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    t[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    t[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// min and max of the four lanes folded into lo and hi.
NIMBREL_AVX2 inline void fold_range4(__m256d vlo, __m256d vhi, double& lo, double& hi) {
    alignas(32) double l[4], h[4];
    _mm256_store_pd(l, vlo);
    _mm256_store_pd(h, vhi);
    for (int i = 0; i < 4; ++i) {
        lo = l[i] < lo ? l[i] : lo;
        hi = h[i] > hi ? h[i] : hi;
    }
}
#endif
