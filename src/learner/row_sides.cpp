#include "learner/row_sides.h"

#include <cstring>

#include "base/avx2_target.h"
#include "base/cpu_features.h"
#include "tree/node.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

namespace {

// Rows [k, n), one at a time, by the routing rule itself.
size_t single_tail(const double* x, double threshold, int32_t nan_right, size_t k, size_t n, uint8_t* sides) {
    size_t right = 0;
    for (; k < n; ++k) {
        sides[k] = static_cast<uint8_t>(single_goes_right(x[k], threshold, nan_right));
        right += sides[k];
    }
    return right;
}

size_t pair_tail(const double* x1, const double* x2, double weight, double weight2, double bias, int32_t nan_right,
                 size_t k, size_t n, uint8_t* sides) {
    size_t right = 0;
    for (; k < n; ++k) {
        sides[k] = static_cast<uint8_t>(pair_goes_right(x1[k], x2[k], weight, weight2, bias, nan_right));
        right += sides[k];
    }
    return right;
}

size_t direction_tail(const double* const* columns, const double* coef, size_t count, double bias,
                      int32_t nan_right, size_t k, size_t n, uint8_t* sides) {
    size_t right = 0;
    for (; k < n; ++k) {
        sides[k] = static_cast<uint8_t>(
            terms_go_right(coef, count, [columns, k](size_t t) { return columns[t][k]; }, bias, nan_right));
        right += sides[k];
    }
    return right;
}

// The vector forms pick, per lane, the answer for a missing value (lanes
// where `missing` is set) or the comparison's: "not below", which holds for
// a NaN comparison too, as !(c < 0.0) does. The lanes' bits then become one
// byte per row.

#if defined(__SSE2__)
// Two rows' sides from a two-bit mask (bit j for row j).
inline void store_sides2(int bits, uint8_t* sides) {
    sides[0] = static_cast<uint8_t>(bits & 1);
    sides[1] = static_cast<uint8_t>((bits >> 1) & 1);
}

inline __m128d pick(__m128d missing, __m128d if_missing, __m128d otherwise) {
    return _mm_or_pd(_mm_and_pd(missing, if_missing), _mm_andnot_pd(missing, otherwise));
}
#endif

#if defined(NIMBREL_HAS_AVX2_FORMS)
// The four side bytes of a four-bit mask (bit j for row j), little-endian.
constexpr uint32_t side_bytes(int bits) {
    return (bits & 1 ? 0x1u : 0u) | (bits & 2 ? 0x100u : 0u) | (bits & 4 ? 0x10000u : 0u) |
           (bits & 8 ? 0x1000000u : 0u);
}
constexpr uint32_t kSideBytes[16] = {side_bytes(0),  side_bytes(1),  side_bytes(2),  side_bytes(3),
                                     side_bytes(4),  side_bytes(5),  side_bytes(6),  side_bytes(7),
                                     side_bytes(8),  side_bytes(9),  side_bytes(10), side_bytes(11),
                                     side_bytes(12), side_bytes(13), side_bytes(14), side_bytes(15)};

inline void store_sides4(int bits, uint8_t* sides) { std::memcpy(sides, &kSideBytes[bits], 4); }

NIMBREL_AVX2 size_t single_sides_avx2(const double* x, double threshold, int32_t nan_right, size_t n,
                                      uint8_t* sides) {
    const __m256d thr = _mm256_set1_pd(threshold);
    const __m256d if_missing = _mm256_castsi256_pd(_mm256_set1_epi64x(nan_right != 0 ? -1 : 0));
    size_t k = 0, right = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        const __m256d missing = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
        const __m256d not_below = _mm256_cmp_pd(v, thr, _CMP_NLT_UQ);
        const int bits = _mm256_movemask_pd(_mm256_blendv_pd(not_below, if_missing, missing));
        store_sides4(bits, sides + k);
        right += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
    }
    return right + single_tail(x, threshold, nan_right, k, n, sides);
}

NIMBREL_AVX2 size_t pair_sides_avx2(const double* x1, const double* x2, double weight, double weight2, double bias,
                                    int32_t nan_right, size_t n, uint8_t* sides) {
    const __m256d w1 = _mm256_set1_pd(weight), w2 = _mm256_set1_pd(weight2), b = _mm256_set1_pd(bias);
    const __m256d if_missing = _mm256_castsi256_pd(_mm256_set1_epi64x(nan_right != 0 ? -1 : 0));
    const __m256d zero = _mm256_setzero_pd();
    size_t k = 0, right = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d a = _mm256_loadu_pd(x1 + k), v = _mm256_loadu_pd(x2 + k);
        const __m256d missing = _mm256_cmp_pd(a, v, _CMP_UNORD_Q);
        const __m256d c = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, w1), _mm256_mul_pd(v, w2)), b);
        const __m256d not_below = _mm256_cmp_pd(c, zero, _CMP_NLT_UQ);
        const int bits = _mm256_movemask_pd(_mm256_blendv_pd(not_below, if_missing, missing));
        store_sides4(bits, sides + k);
        right += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
    }
    return right + pair_tail(x1, x2, weight, weight2, bias, nan_right, k, n, sides);
}

// The terms' sum runs on past a NaN value, which the missing lanes' answer
// then overrides, as the routing rule's early return does.
NIMBREL_AVX2 size_t direction_sides_avx2(const double* const* columns, const double* coef, size_t count,
                                         double bias, int32_t nan_right, size_t n, uint8_t* sides) {
    const __m256d if_missing = _mm256_castsi256_pd(_mm256_set1_epi64x(nan_right != 0 ? -1 : 0));
    const __m256d zero = _mm256_setzero_pd();
    size_t k = 0, right = 0;
    for (; k + 4 <= n; k += 4) {
        __m256d s = _mm256_set1_pd(bias), missing = zero;
        for (size_t t = 0; t < count; ++t) {
            const __m256d v = _mm256_loadu_pd(columns[t] + k);
            missing = _mm256_or_pd(missing, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(coef[t]), v));
        }
        const __m256d not_below = _mm256_cmp_pd(s, zero, _CMP_NLT_UQ);
        const int bits = _mm256_movemask_pd(_mm256_blendv_pd(not_below, if_missing, missing));
        store_sides4(bits, sides + k);
        right += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
    }
    return right + direction_tail(columns, coef, count, bias, nan_right, k, n, sides);
}
#endif

}  // namespace

size_t single_sides(const double* x, double threshold, int32_t nan_right, size_t n, uint8_t* sides) {
#if defined(NIMBREL_HAS_AVX2_FORMS)
    if (avx2_kernels()) return single_sides_avx2(x, threshold, nan_right, n, sides);
#endif
    size_t k = 0, right = 0;
#if defined(__SSE2__)
    const __m128d thr = _mm_set1_pd(threshold);
    const __m128d if_missing = _mm_castsi128_pd(_mm_set1_epi64x(nan_right != 0 ? -1 : 0));
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(x + k);
        const __m128d missing = _mm_cmpunord_pd(v, v);
        const int bits = _mm_movemask_pd(pick(missing, if_missing, _mm_cmpnlt_pd(v, thr)));
        store_sides2(bits, sides + k);
        right += static_cast<size_t>((bits & 1) + (bits >> 1));
    }
#endif
    return right + single_tail(x, threshold, nan_right, k, n, sides);
}

size_t pair_sides(const double* x1, const double* x2, double weight, double weight2, double bias, int32_t nan_right,
                  size_t n, uint8_t* sides) {
#if defined(NIMBREL_HAS_AVX2_FORMS)
    if (avx2_kernels()) return pair_sides_avx2(x1, x2, weight, weight2, bias, nan_right, n, sides);
#endif
    size_t k = 0, right = 0;
#if defined(__SSE2__)
    const __m128d w1 = _mm_set1_pd(weight), w2 = _mm_set1_pd(weight2), b = _mm_set1_pd(bias);
    const __m128d if_missing = _mm_castsi128_pd(_mm_set1_epi64x(nan_right != 0 ? -1 : 0));
    for (; k + 2 <= n; k += 2) {
        const __m128d a = _mm_loadu_pd(x1 + k), v = _mm_loadu_pd(x2 + k);
        const __m128d missing = _mm_cmpunord_pd(a, v);
        const __m128d c = _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, w1), _mm_mul_pd(v, w2)), b);
        const int bits = _mm_movemask_pd(pick(missing, if_missing, _mm_cmpnlt_pd(c, _mm_setzero_pd())));
        store_sides2(bits, sides + k);
        right += static_cast<size_t>((bits & 1) + (bits >> 1));
    }
#endif
    return right + pair_tail(x1, x2, weight, weight2, bias, nan_right, k, n, sides);
}

size_t direction_sides(const double* const* columns, const double* coef, size_t count, double bias,
                       int32_t nan_right, size_t n, uint8_t* sides) {
#if defined(NIMBREL_HAS_AVX2_FORMS)
    if (avx2_kernels()) return direction_sides_avx2(columns, coef, count, bias, nan_right, n, sides);
#endif
    size_t k = 0, right = 0;
#if defined(__SSE2__)
    const __m128d if_missing = _mm_castsi128_pd(_mm_set1_epi64x(nan_right != 0 ? -1 : 0));
    for (; k + 2 <= n; k += 2) {
        __m128d s = _mm_set1_pd(bias), missing = _mm_setzero_pd();
        for (size_t t = 0; t < count; ++t) {
            const __m128d v = _mm_loadu_pd(columns[t] + k);
            missing = _mm_or_pd(missing, _mm_cmpunord_pd(v, v));
            s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(coef[t]), v));
        }
        const int bits = _mm_movemask_pd(pick(missing, if_missing, _mm_cmpnlt_pd(s, _mm_setzero_pd())));
        store_sides2(bits, sides + k);
        right += static_cast<size_t>((bits & 1) + (bits >> 1));
    }
#endif
    return right + direction_tail(columns, coef, count, bias, nan_right, k, n, sides);
}

}  // namespace nimbrel
