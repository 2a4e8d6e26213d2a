#include "learner/row_kernels.h"

#include <limits>

#include "base/numeric.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

void project_pair(const double* x1, const double* x2, double u, double t, size_t n, double* z, double& zmin,
                  double& zmax) {
    const double inf = std::numeric_limits<double>::infinity();
    double lo = inf, hi = -inf;
    size_t k = 0;
#if defined(__SSE2__)
    // Two running minima and maxima, one per lane; a NaN lane never moves
    // them (min and max keep their second operand for an unordered pair).
    const __m128d uu = _mm_set1_pd(u), tt = _mm_set1_pd(t);
    __m128d vlo = _mm_set1_pd(inf), vhi = _mm_set1_pd(-inf);
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(x1 + k), uu), _mm_mul_pd(_mm_loadu_pd(x2 + k), tt));
        _mm_storeu_pd(z + k, v);
        vlo = _mm_min_pd(v, vlo);
        vhi = _mm_max_pd(v, vhi);
    }
    double l[2], h[2];
    _mm_storeu_pd(l, vlo);
    _mm_storeu_pd(h, vhi);
    lo = l[1] < l[0] ? l[1] : l[0];
    hi = h[1] > h[0] ? h[1] : h[0];
#endif
    for (; k < n; ++k) {
        const double v = x1[k] * u + x2[k] * t;
        z[k] = v;
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    zmin = lo;
    zmax = hi;
}

void bin_indices(const double* z, size_t n, double zmin, double width, int32_t B, bool missing_bin, int32_t* idx) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d lo = _mm_set1_pd(zmin), w = _mm_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), zero = _mm_setzero_si128();
    const __m128i missing = _mm_set1_epi32(B);
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(z + k);
        __m128i b = _mm_cvttpd_epi32(_mm_div_pd(_mm_sub_pd(v, lo), w));  // low two lanes
        // Clamp to [0, B - 1] (SSE2 has no 32-bit min / max).
        const __m128i above = _mm_cmpgt_epi32(b, last);
        b = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, b));
        b = _mm_andnot_si128(_mm_cmplt_epi32(b, zero), b);
        if (missing_bin) {
            const __m128i nan = _mm_castpd_si128(_mm_cmpunord_pd(v, v));  // 64-bit lanes
            const __m128i nan32 = _mm_shuffle_epi32(nan, _MM_SHUFFLE(3, 1, 2, 0));
            b = _mm_or_si128(_mm_and_si128(nan32, missing), _mm_andnot_si128(nan32, b));
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + k), b);
    }
#endif
    for (; k < n; ++k) {
        const double v = z[k];
        idx[k] = missing_bin && v != v ? B : clamp_bin((v - zmin) / width, B);
    }
}

void scatter_add(const int32_t* idx, const double* g, const double* h, size_t n, double* hist_g, double* hist_h) {
    for (size_t k = 0; k < n; ++k) {
        hist_g[idx[k]] += g[k];
        hist_h[idx[k]] += h[k];
    }
}

}  // namespace nimbrel
