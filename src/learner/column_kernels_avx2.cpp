#include "learner/column_kernels_avx2.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/avx2_target.h"
#include "base/numeric.h"
#include "learner/column_kernels.h"
#include "learner/column_kernels_tail.h"

namespace nimbrel::avx2 {

#if defined(NIMBREL_HAS_AVX2_FORMS)

NIMBREL_AVX2 void gather_run_columns(const double* X, int32_t p, const int32_t* rows, size_t n, int32_t first,
                                     size_t o, double* cols, size_t stride, float* lo, float* hi, size_t j0,
                                     size_t j1) {
    const size_t runs = bound_runs(n);
    const double* x[kBoundRows];
    for (size_t j = j0; j < j1; ++j) {
        const size_t begin = j * kBoundRows, len = tail::run_rows(X, p, rows, n, first, o, j, j1, x);
        // Four features at a time over the run, whose rows stay in the
        // cache: four rows of the four are loaded, transposed and stored as
        // four rows of each column; each lane of the bounds is one feature.
        size_t i = 0;
        for (; i + 4 <= o; i += 4) {
            double* c0 = cols + i * stride + begin;
            double* c1 = c0 + stride;
            double* c2 = c1 + stride;
            double* c3 = c2 + stride;
            __m256d vlo = _mm256_set1_pd(std::numeric_limits<double>::infinity());
            __m256d vhi = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
            size_t k = 0;
            for (; k + 4 <= len; k += 4) {
                const __m256d a = _mm256_loadu_pd(x[k] + i), b = _mm256_loadu_pd(x[k + 1] + i);
                const __m256d c = _mm256_loadu_pd(x[k + 2] + i), d = _mm256_loadu_pd(x[k + 3] + i);
                // The second operand when the first is NaN: a NaN is never taken.
                vlo = _mm256_min_pd(d, _mm256_min_pd(c, _mm256_min_pd(b, _mm256_min_pd(a, vlo))));
                vhi = _mm256_max_pd(d, _mm256_max_pd(c, _mm256_max_pd(b, _mm256_max_pd(a, vhi))));
                __m256d t[4];
                transpose4(a, b, c, d, t);
                _mm256_storeu_pd(c0 + k, t[0]);
                _mm256_storeu_pd(c1 + k, t[1]);
                _mm256_storeu_pd(c2 + k, t[2]);
                _mm256_storeu_pd(c3 + k, t[3]);
            }
            alignas(32) double v[4];
            for (; k < len; ++k) {
                const __m256d a = _mm256_loadu_pd(x[k] + i);
                vlo = _mm256_min_pd(a, vlo);
                vhi = _mm256_max_pd(a, vhi);
                _mm256_store_pd(v, a);
                c0[k] = v[0];
                c1[k] = v[1];
                c2[k] = v[2];
                c3[k] = v[3];
            }
            alignas(32) double l[4], h[4];
            _mm256_store_pd(l, vlo);
            _mm256_store_pd(h, vhi);
            for (size_t q = 0; q < 4; ++q) {
                lo[(i + q) * runs + j] = float_below(l[q]);
                hi[(i + q) * runs + j] = float_above(h[q]);
            }
        }
        tail::gather_run_features(x, len, i, o, cols, stride, begin, lo, hi, runs, j);
    }
}

NIMBREL_AVX2 void gather_columns(const double* X, int32_t p, const int32_t* rows, size_t n, const int32_t* features,
                                 size_t o, bool consecutive, double* const* cols, size_t k0, size_t k1) {
    const int32_t* end = rows + n;
    // Consecutive features go four at a time: four rows of four features
    // loaded, transposed and stored as four rows of each column.
    const size_t grouped = consecutive ? o - o % 4 : 0;
    const int32_t first = o > 0 ? features[0] : 0;
    size_t k = k0;
    for (; k + 4 <= k1; k += 4) {
        for (size_t r = 0; r < 4; ++r) prefetch_row(X, p, rows + k + r, end);
        const double* x0 = X + static_cast<int64_t>(rows[k]) * p;
        const double* x1 = X + static_cast<int64_t>(rows[k + 1]) * p;
        const double* x2 = X + static_cast<int64_t>(rows[k + 2]) * p;
        const double* x3 = X + static_cast<int64_t>(rows[k + 3]) * p;
        for (size_t i = 0; i < grouped; i += 4) {
            const size_t f = static_cast<size_t>(first) + i;
            const __m256d a = _mm256_loadu_pd(x0 + f), b = _mm256_loadu_pd(x1 + f);
            const __m256d c = _mm256_loadu_pd(x2 + f), d = _mm256_loadu_pd(x3 + f);
            __m256d t[4];
            transpose4(a, b, c, d, t);
            for (size_t j = 0; j < 4; ++j) _mm256_storeu_pd(cols[i + j] + k, t[j]);
        }
        for (size_t i = grouped; i < o; ++i) {
            const int32_t f = features[i];
            _mm256_storeu_pd(cols[i] + k, _mm256_set_pd(x3[f], x2[f], x1[f], x0[f]));
        }
    }
    tail::gather_columns(X, p, rows, n, features, o, cols, k, k1);
}

namespace {

// Lane moves that pack the doubles of a four-lane vector whose lanes are set
// in a mask (bit l for lane l) to its front, or to its back, in lane order,
// as the 32-bit halves permutevar8x32 takes; and the lanes each mask sets.
struct PackTable {
    alignas(32) int32_t moves[16][8];
    alignas(32) int32_t moves_back[16][8];
    uint8_t count[16];
};

constexpr PackTable pack_table() {
    PackTable t{};
    for (int mask = 0; mask < 16; ++mask) {
        int c = 0;
        for (int lane = 0; lane < 4; ++lane) {
            if (!(mask >> lane & 1)) continue;
            t.moves[mask][2 * c] = 2 * lane;
            t.moves[mask][2 * c + 1] = 2 * lane + 1;
            ++c;
        }
        t.count[mask] = static_cast<uint8_t>(c);
        for (int rest = c; rest < 4; ++rest) {
            t.moves[mask][2 * rest] = 0;
            t.moves[mask][2 * rest + 1] = 1;
        }
        // The same lanes moved up by the 4 - c lanes left free at the front.
        for (int q = 0; q < 8; ++q) t.moves_back[mask][q] = q < 2 * (4 - c) ? q : t.moves[mask][q - 2 * (4 - c)];
    }
    return t;
}

constexpr PackTable kPack = pack_table();

// Bit l set when row l of four goes right (sides of 0 or 1): the product
// moves byte l's bit to bit 24 + l, and its other terms fall below bit 20 or
// beyond bit 31, so none of them carries into these four.
inline unsigned right_lanes(const uint8_t* sides) {
    uint32_t four;
    std::memcpy(&four, sides, sizeof four);
    return (four * 0x01020408u) >> 24;
}

}  // namespace

// Four rows at a time: the left lanes packed to the front and stored at the
// left position, the right ones likewise into scratch. Each store writes four
// lanes, of which only the packed ones count; the left store reaches at most
// row k + 3, whose value is already loaded, and the scratch store stays below
// n since right <= k.
NIMBREL_AVX2 size_t divide_column_rows(double* column, const uint8_t* sides, size_t n, double* scratch,
                                       size_t& right) {
    size_t left = 0, r = 0;
    for (size_t k = 0; k + 4 <= n; k += 4) {
        const unsigned to_right = right_lanes(sides + k);
        const unsigned to_left = to_right ^ 15u;
        const __m256 v = _mm256_castpd_ps(_mm256_loadu_pd(column + k));
        const __m256i to_l = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.moves[to_left]));
        const __m256i to_r = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.moves[to_right]));
        _mm256_storeu_pd(column + left, _mm256_castps_pd(_mm256_permutevar8x32_ps(v, to_l)));
        _mm256_storeu_pd(scratch + r, _mm256_castps_pd(_mm256_permutevar8x32_ps(v, to_r)));
        left += kPack.count[to_left];
        r += kPack.count[to_right];
    }
    right = r;
    return left;
}

// divide_column_rows without the right side: the left store reaches at most
// row k + 3, whose value is already loaded.
NIMBREL_AVX2 size_t keep_left_rows(double* column, const uint8_t* sides, size_t n) {
    size_t left = 0;
    for (size_t k = 0; k + 4 <= n; k += 4) {
        const unsigned to_left = right_lanes(sides + k) ^ 15u;
        const __m256 v = _mm256_castpd_ps(_mm256_loadu_pd(column + k));
        const __m256i to_l = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.moves[to_left]));
        _mm256_storeu_pd(column + left, _mm256_castps_pd(_mm256_permutevar8x32_ps(v, to_l)));
        left += kPack.count[to_left];
    }
    return left;
}

// From the last four rows back: the right lanes packed to the back of the
// vector and stored to end at the right values' start, end. The rows from
// k + 4 on are done, so end >= k + 4 and the store's free lanes fall on rows
// from k on, whose values are loaded or already moved.
NIMBREL_AVX2 void keep_right_rows(double* column, const uint8_t* sides, size_t n, size_t end) {
    for (size_t k = n; k >= 4;) {
        k -= 4;
        const unsigned to_right = right_lanes(sides + k);
        const __m256 v = _mm256_castpd_ps(_mm256_loadu_pd(column + k));
        const __m256i to_r = _mm256_load_si256(reinterpret_cast<const __m256i*>(kPack.moves_back[to_right]));
        _mm256_storeu_pd(column + end - 4, _mm256_castps_pd(_mm256_permutevar8x32_ps(v, to_r)));
        end -= kPack.count[to_right];
    }
}

NIMBREL_AVX2 void column_range(const double* x, size_t n, double& lo, double& hi) {
    __m256d vlo = _mm256_set1_pd(lo), vhi = _mm256_set1_pd(hi);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        vlo = _mm256_min_pd(v, vlo);  // the second operand when v is NaN
        vhi = _mm256_max_pd(v, vhi);
    }
    fold_range4(vlo, vhi, lo, hi);
    tail::widen_value_range(x, k, n, lo, hi);
}

#else

// Never called: avx2_kernels() is false where the AVX2 forms are not built.
void gather_run_columns(const double*, int32_t, const int32_t*, size_t, int32_t, size_t, double*, size_t, float*,
                        float*, size_t, size_t) {}
void gather_columns(const double*, int32_t, const int32_t*, size_t, const int32_t*, size_t, bool, double* const*,
                    size_t, size_t) {}
size_t divide_column_rows(double*, const uint8_t*, size_t, double*, size_t&) { return 0; }
size_t keep_left_rows(double*, const uint8_t*, size_t) { return 0; }
void keep_right_rows(double*, const uint8_t*, size_t, size_t) {}
void column_range(const double*, size_t, double&, double&) {}

#endif

}  // namespace nimbrel::avx2
