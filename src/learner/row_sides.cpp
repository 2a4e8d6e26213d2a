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

// Rows [k, n), one at a time, by the routing rule itself (goes_right(k));
// returns how many go right.
template <class GoesRight>
size_t sides_tail(size_t k, size_t n, uint8_t* sides, GoesRight&& goes_right) {
    size_t right = 0;
    for (; k < n; ++k) {
        sides[k] = static_cast<uint8_t>(goes_right(k));
        right += sides[k];
    }
    return right;
}

// The vector forms below take the rows [0, n - n % 4) (AVX2) or [0, n - n %
// 2) (SSE2), return how many they took and add the rows going right to
// `right`. Each lane picks the answer for a missing value (lanes where
// `missing` is set: nan_right's, in `if_missing`) or the comparison's: "not
// below", which holds for a NaN comparison too, as !(c < 0.0) does. The
// lanes' bits then become one byte per row (put_sides2, put_sides4).

#if defined(__SSE2__)
inline __m128d missing_answer2(int32_t nan_right) {
    return _mm_castsi128_pd(_mm_set1_epi64x(nan_right != 0 ? -1 : 0));
}

// Two rows' sides stored; returns how many go right.
inline size_t put_sides2(__m128d missing, __m128d if_missing, __m128d not_below, uint8_t* sides) {
    const int bits = _mm_movemask_pd(_mm_or_pd(_mm_and_pd(missing, if_missing), _mm_andnot_pd(missing, not_below)));
    sides[0] = static_cast<uint8_t>(bits & 1);
    sides[1] = static_cast<uint8_t>((bits >> 1) & 1);
    return static_cast<size_t>((bits & 1) + (bits >> 1));
}

size_t single_sides2(const double* x, double threshold, int32_t nan_right, size_t n, uint8_t* sides,
                     size_t& right) {
    const __m128d thr = _mm_set1_pd(threshold), if_missing = missing_answer2(nan_right);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(x + k);
        right += put_sides2(_mm_cmpunord_pd(v, v), if_missing, _mm_cmpnlt_pd(v, thr), sides + k);
    }
    return k;
}

size_t pair_sides2(const double* x1, const double* x2, double weight, double weight2, double bias, int32_t nan_right,
                   size_t n, uint8_t* sides, size_t& right) {
    const __m128d w1 = _mm_set1_pd(weight), w2 = _mm_set1_pd(weight2), b = _mm_set1_pd(bias);
    const __m128d if_missing = missing_answer2(nan_right);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        const __m128d a = _mm_loadu_pd(x1 + k), v = _mm_loadu_pd(x2 + k);
        const __m128d c = _mm_add_pd(_mm_add_pd(_mm_mul_pd(a, w1), _mm_mul_pd(v, w2)), b);
        right += put_sides2(_mm_cmpunord_pd(a, v), if_missing, _mm_cmpnlt_pd(c, _mm_setzero_pd()), sides + k);
    }
    return k;
}

size_t direction_sides2(const double* const* columns, const double* coef, size_t count, double bias,
                        int32_t nan_right, size_t n, uint8_t* sides, size_t& right) {
    const __m128d if_missing = missing_answer2(nan_right);
    size_t k = 0;
    for (; k + 2 <= n; k += 2) {
        __m128d s = _mm_set1_pd(bias), missing = _mm_setzero_pd();
        for (size_t t = 0; t < count; ++t) {
            const __m128d v = _mm_loadu_pd(columns[t] + k);
            missing = _mm_or_pd(missing, _mm_cmpunord_pd(v, v));
            s = _mm_add_pd(s, _mm_mul_pd(_mm_set1_pd(coef[t]), v));
        }
        right += put_sides2(missing, if_missing, _mm_cmpnlt_pd(s, _mm_setzero_pd()), sides + k);
    }
    return k;
}
#else
// Without SSE2 every row goes one at a time.
size_t single_sides2(const double*, double, int32_t, size_t, uint8_t*, size_t&) { return 0; }
size_t pair_sides2(const double*, const double*, double, double, double, int32_t, size_t, uint8_t*, size_t&) {
    return 0;
}
size_t direction_sides2(const double* const*, const double*, size_t, double, int32_t, size_t, uint8_t*, size_t&) {
    return 0;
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

NIMBREL_AVX2 inline __m256d missing_answer4(int32_t nan_right) {
    return _mm256_castsi256_pd(_mm256_set1_epi64x(nan_right != 0 ? -1 : 0));
}

// Four rows' sides stored; returns how many go right.
NIMBREL_AVX2 inline size_t put_sides4(__m256d missing, __m256d if_missing, __m256d not_below, uint8_t* sides) {
    const int bits = _mm256_movemask_pd(_mm256_blendv_pd(not_below, if_missing, missing));
    std::memcpy(sides, &kSideBytes[bits], 4);
    return static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(bits)));
}

NIMBREL_AVX2 size_t single_sides4(const double* x, double threshold, int32_t nan_right, size_t n, uint8_t* sides,
                                  size_t& right) {
    const __m256d thr = _mm256_set1_pd(threshold), if_missing = missing_answer4(nan_right);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        right += put_sides4(_mm256_cmp_pd(v, v, _CMP_UNORD_Q), if_missing, _mm256_cmp_pd(v, thr, _CMP_NLT_UQ),
                            sides + k);
    }
    return k;
}

NIMBREL_AVX2 size_t pair_sides4(const double* x1, const double* x2, double weight, double weight2, double bias,
                                int32_t nan_right, size_t n, uint8_t* sides, size_t& right) {
    const __m256d w1 = _mm256_set1_pd(weight), w2 = _mm256_set1_pd(weight2), b = _mm256_set1_pd(bias);
    const __m256d if_missing = missing_answer4(nan_right), zero = _mm256_setzero_pd();
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d a = _mm256_loadu_pd(x1 + k), v = _mm256_loadu_pd(x2 + k);
        const __m256d c = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, w1), _mm256_mul_pd(v, w2)), b);
        right += put_sides4(_mm256_cmp_pd(a, v, _CMP_UNORD_Q), if_missing, _mm256_cmp_pd(c, zero, _CMP_NLT_UQ),
                            sides + k);
    }
    return k;
}

// The terms' sum runs on past a NaN value, which the missing lanes' answer
// then overrides, as the routing rule's early return does.
NIMBREL_AVX2 size_t direction_sides4(const double* const* columns, const double* coef, size_t count, double bias,
                                     int32_t nan_right, size_t n, uint8_t* sides, size_t& right) {
    const __m256d if_missing = missing_answer4(nan_right), zero = _mm256_setzero_pd();
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        __m256d s = _mm256_set1_pd(bias), missing = zero;
        for (size_t t = 0; t < count; ++t) {
            const __m256d v = _mm256_loadu_pd(columns[t] + k);
            missing = _mm256_or_pd(missing, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
            s = _mm256_add_pd(s, _mm256_mul_pd(_mm256_set1_pd(coef[t]), v));
        }
        right += put_sides4(missing, if_missing, _mm256_cmp_pd(s, zero, _CMP_NLT_UQ), sides + k);
    }
    return k;
}
#else
// Never called: avx2_kernels() is false where the AVX2 forms are not built.
size_t single_sides4(const double*, double, int32_t, size_t, uint8_t*, size_t&) { return 0; }
size_t pair_sides4(const double*, const double*, double, double, double, int32_t, size_t, uint8_t*, size_t&) {
    return 0;
}
size_t direction_sides4(const double* const*, const double*, size_t, double, int32_t, size_t, uint8_t*, size_t&) {
    return 0;
}
#endif

}  // namespace

size_t single_sides(const double* x, double threshold, int32_t nan_right, size_t n, uint8_t* sides) {
    size_t right = 0;
    const size_t k = avx2_kernels() ? single_sides4(x, threshold, nan_right, n, sides, right)
                                    : single_sides2(x, threshold, nan_right, n, sides, right);
    return right + sides_tail(k, n, sides, [&](size_t i) { return single_goes_right(x[i], threshold, nan_right); });
}

size_t pair_sides(const double* x1, const double* x2, double weight, double weight2, double bias, int32_t nan_right,
                  size_t n, uint8_t* sides) {
    size_t right = 0;
    const size_t k = avx2_kernels() ? pair_sides4(x1, x2, weight, weight2, bias, nan_right, n, sides, right)
                                    : pair_sides2(x1, x2, weight, weight2, bias, nan_right, n, sides, right);
    return right + sides_tail(k, n, sides, [&](size_t i) {
               return pair_goes_right(x1[i], x2[i], weight, weight2, bias, nan_right);
           });
}

size_t direction_sides(const double* const* columns, const double* coef, size_t count, double bias,
                       int32_t nan_right, size_t n, uint8_t* sides) {
    size_t right = 0;
    const size_t k = avx2_kernels() ? direction_sides4(columns, coef, count, bias, nan_right, n, sides, right)
                                    : direction_sides2(columns, coef, count, bias, nan_right, n, sides, right);
    return right + sides_tail(k, n, sides, [&](size_t i) {
               return terms_go_right(coef, count, [columns, i](size_t t) { return columns[t][i]; }, bias, nan_right);
           });
}

}  // namespace nimbrel
