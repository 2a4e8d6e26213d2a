/*
 * Runs the per-row inner loops of the split search: the range of a projection x1 * u + x2 * t, the
 * histogram bin of each row, the scatter of derivatives into bins, and the moments of columns and
 * pairs. Many entry points hand over to an AVX2 variant when avx2_kernels() holds; otherwise an
 * SSE2 loop or a plain loop does the work, scalar code taking the rows that are left. Data flows
 * from range to bin indices to scatter, since the indices need zmin and width. Ranges, NaN flags
 * and sums are updated in place, so a caller sweeping blocks seeds them once and passes them on.
 */
#include "learner/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "base/cpu_features.h"
#include "base/numeric.h"
#include "learner/row_kernels_tail.h"
#include "learner/row_kernels_avx2.h"
#include "parallel/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nimbrel {

namespace {

#if defined(__SSE2__)
// z = x1 * u + x2 * t for two rows.
inline __m128d project2(const double* x1, const double* x2, __m128d u, __m128d t) {
    // The loads are unaligned because a block may start at any row of a column. A NaN in either
    // feature makes the sum NaN, even where its weight is zero, which is how missing rows are
    // recognised later.
    return _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(x1), u), _mm_mul_pd(_mm_loadu_pd(x2), t));
}

// min and max of the two lanes folded into lo and hi.
inline void fold_range(__m128d vlo, __m128d vhi, double& lo, double& hi) {
    double l[2], h[2];
    _mm_storeu_pd(l, vlo);
    _mm_storeu_pd(h, vhi);
    for (int i = 0; i < 2; ++i) {
        // A comparison with NaN is false, so a NaN lane would leave the bound as it was.
        lo = l[i] < lo ? l[i] : lo;
        hi = h[i] > hi ? h[i] : hi;
    }
}

// Bin indices [0, B - 1] of two quotients (truncated toward zero, then
// clamped; SSE2 has no 32-bit min / max), in the low two lanes.
inline __m128i clamped_bins(__m128d q, __m128i last) {
    // The conversion yields INT_MIN for NaN and for quotients outside the 32-bit range, so those
    // end in bin 0 after the clamp below. With B = 4, a quotient of 3.7 gives bin 3, 4.0 gives 4
    // and is cut to 3, and -0.5 truncates to 0.
    __m128i b = _mm_cvttpd_epi32(q);
    const __m128i above = _mm_cmpgt_epi32(b, last);
    b = _mm_or_si128(_mm_and_si128(above, last), _mm_andnot_si128(above, b));
    return _mm_andnot_si128(_mm_cmplt_epi32(b, _mm_setzero_si128()), b);
}

// `missing` in the low two lanes of b where v is NaN.
inline __m128i nan_to(__m128i b, __m128d v, __m128i missing) {
    const __m128i nan = _mm_castpd_si128(_mm_cmpunord_pd(v, v));  // 64-bit lanes
    // The comparison fills 64-bit lanes while the bins sit in 32-bit lanes 0 and 1, so one half of
    // each mask is moved there. The upper two lanes are left meaningless; callers store just the
    // low 8 bytes.
    const __m128i nan32 = _mm_shuffle_epi32(nan, _MM_SHUFFLE(3, 1, 2, 0));
    return _mm_or_si128(_mm_and_si128(nan32, missing), _mm_andnot_si128(nan32, b));
}
#endif

}  // namespace

namespace {

// widen_projection_range, also telling whether some projection is NaN when
// kNan is set.
template <bool kNan>
void widen_range(const double* x1, const double* x2, double u, double t, size_t n, double& zmin, double& zmax,
                 bool& any_nan) {
    // Starting from the caller's range instead of infinities lets one range grow over successive
    // blocks.
    double lo = zmin, hi = zmax;
    bool nan = false;
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d uu = _mm_set1_pd(u), tt = _mm_set1_pd(t);
    __m128d vlo = _mm_set1_pd(lo), vhi = _mm_set1_pd(hi), vnan = _mm_setzero_pd();
    for (; k + 2 <= n; k += 2) {
        const __m128d v = project2(x1 + k, x2 + k, uu, tt);
        if (kNan) vnan = _mm_or_pd(vnan, _mm_cmpunord_pd(v, v));
        // The operand order matters: min and max return their second operand when either is NaN,
        // so a missing row keeps the running bound. With the operands swapped, one NaN would
        // replace it.
        vlo = _mm_min_pd(v, vlo);
        vhi = _mm_max_pd(v, vhi);
    }
    fold_range(vlo, vhi, lo, hi);
    nan = _mm_movemask_pd(vnan) != 0;
#endif
    // Takes the odd last row, or every row when SSE2 is not compiled in, k then still being 0.
    tail::widen_projection_range(x1, x2, u, t, k, n, lo, hi, nan);
    zmin = lo;
    zmax = hi;
    // The flag is sticky: a block without NaN does not clear what an earlier block found.
    if (kNan) any_nan = any_nan || nan;
}

}  // namespace

// A null any_nan selects the variant that skips the NaN test; NaN projections leave the range
// alone either way.
void widen_projection_range(const double* x1, const double* x2, double u, double t, size_t n, double& zmin,
                            double& zmax, bool* any_nan) {
    if (avx2_kernels()) return avx2::widen_projection_range(x1, x2, u, t, n, zmin, zmax, any_nan);
    bool unused = false;
    if (any_nan)
        widen_range<true>(x1, x2, u, t, n, zmin, zmax, *any_nan);
    else
        widen_range<false>(x1, x2, u, t, n, zmin, zmax, unused);
}

// Works in runs of kBoundRows rows, entry j of the four bound arrays belonging to run j. The range
// widens as runs are read, so later runs are more easily found to lie inside it and skipped. NaN
// projections are not reported here.
void widen_projection_range_runs(const double* x1, const double* x2, const float* lo1, const float* hi1,
                                 const float* lo2, const float* hi2, double u, double t, size_t n, double& zmin,
                                 double& zmax) {
    if (avx2_kernels()) return avx2::widen_projection_range_runs(x1, x2, lo1, hi1, lo2, hi2, u, t, n, zmin, zmax);
    for (size_t j = 0, r0 = 0; r0 < n; ++j, r0 += kBoundRows) {
        if (tail::run_inside(lo1, hi1, lo2, hi2, j, u, t, zmin, zmax)) continue;
        widen_projection_range(x1 + r0, x2 + r0, u, t, std::min(kBoundRows, n - r0), zmin, zmax);
    }
}

void widen_scaled_projection_range_runs(const double* x, const double* y, const float* lo1, const float* hi1,
                                        const float* lo2, const float* hi2, double wx, double wy, double norm,
                                        size_t n, bool clean, double& zmin, double& zmax, bool& any_nan) {
    if (avx2_kernels())
        return avx2::widen_scaled_projection_range_runs(x, y, lo1, hi1, lo2, hi2, wx, wy, norm, n, clean, zmin, zmax,
                                                        any_nan);
    for (size_t j = 0, r0 = 0; r0 < n; ++j, r0 += kBoundRows) {
        // A skipped run is never searched for NaN, so skipping is allowed just when the caller
        // vouches that there is none (clean) or one has already been seen. Otherwise the run must
        // be read even if it cannot widen the range.
        if ((clean || any_nan) && tail::scaled_run_inside(lo1, hi1, lo2, hi2, j, wx, wy, norm, zmin, zmax)) continue;
        widen_scaled_projection_range(x + r0, y + r0, wx, wy, norm, std::min(kBoundRows, n - r0), zmin, zmax, any_nan);
    }
}

// Writes twice the bin number, the offset of the bin's gradient in a histogram that keeps gradient
// and hessian side by side. With zmin = 0, width = 0.5 and B = 4, a projection of 1.3 has quotient
// 2.6, bin 2 and index 4. A NaN projection gets bin B, index 8, so the histogram needs B + 1 bins.
void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin, double width,
                           int32_t B, size_t n, int32_t* idx) {
    if (avx2_kernels()) return avx2::projected_bin_indices(x1, x2, u, t, zmin, width, B, n, idx);
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d uu = _mm_set1_pd(u), tt = _mm_set1_pd(t), lo = _mm_set1_pd(zmin), w = _mm_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    for (; k + 2 <= n; k += 2) {
        const __m128d z = project2(x1 + k, x2 + k, uu, tt);
        const __m128i b = nan_to(clamped_bins(_mm_div_pd(_mm_sub_pd(z, lo), w), last), z, missing);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(b, b));
    }
#endif
    tail::projected_bin_indices(x1, x2, u, t, zmin, width, B, k, n, idx);
}

void widen_scaled_projection_range(const double* x, const double* y, double wx, double wy, double norm, size_t n,
                                   double& zmin, double& zmax, bool& any_nan) {
    // A zero norm fails this test too and takes the per-row path below.
    if (std::isfinite(norm) && norm > 0.0) {
        // Division by a positive constant is monotone (a correctly rounded
        // quotient never decreases as the dividend grows), so the range of
        // the quotients is the quotients of the range of the dividends, and
        // a quotient is NaN exactly when its dividend is: one division for
        // the block instead of one per row.
        double lo = std::numeric_limits<double>::infinity(), hi = -lo;
        // The range is gathered afresh because zmin and zmax are quotients while these are
        // dividends. If every row is NaN or n is 0, lo and hi stay infinite, and their quotients
        // leave zmin and zmax unchanged.
        widen_projection_range(x, y, wx, wy, n, lo, hi, &any_nan);
        const double zlo = lo / norm, zhi = hi / norm;
        zmin = zlo < zmin ? zlo : zmin;
        zmax = zhi > zmax ? zhi : zmax;
        return;
    }
    // An infinite or NaN norm (weights beyond the range of doubles): one
    // division per row.
    double lo = zmin, hi = zmax;
    bool nan = false;
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d a = _mm_set1_pd(wx), b = _mm_set1_pd(wy), d = _mm_set1_pd(norm);
    __m128d vlo = _mm_set1_pd(lo), vhi = _mm_set1_pd(hi), vnan = _mm_setzero_pd();
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_div_pd(project2(x + k, y + k, a, b), d);
        // NaN is tested on the quotient, not the dividend: an infinite projection over an infinite
        // norm is NaN although neither operand is.
        vnan = _mm_or_pd(vnan, _mm_cmpunord_pd(v, v));
        vlo = _mm_min_pd(v, vlo);
        vhi = _mm_max_pd(v, vhi);
    }
    fold_range(vlo, vhi, lo, hi);
    nan = _mm_movemask_pd(vnan) != 0;
#endif
    tail::widen_scaled_projection_range(x, y, wx, wy, norm, k, n, lo, hi, nan);
    zmin = lo;
    zmax = hi;
    any_nan = any_nan || nan;
}

// Bins the quotient (x * wx + y * wy) / norm, dividing row by row as the per-row range search
// does. Without missing_bin, a NaN row handled by the SSE2 loop falls into bin 0, so callers with
// missing values must set it and provide bin B.
void scaled_projection_bin_indices(const double* x, const double* y, double wx, double wy, double norm, double zmin,
                                   double width, int32_t B, bool missing_bin, size_t n, int32_t* idx) {
    if (avx2_kernels())
        return avx2::scaled_projection_bin_indices(x, y, wx, wy, norm, zmin, width, B, missing_bin, n, idx);
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d a = _mm_set1_pd(wx), b = _mm_set1_pd(wy), d = _mm_set1_pd(norm);
    const __m128d lo = _mm_set1_pd(zmin), w = _mm_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    for (; k + 2 <= n; k += 2) {
        const __m128d z = _mm_div_pd(project2(x + k, y + k, a, b), d);
        __m128i bins = clamped_bins(_mm_div_pd(_mm_sub_pd(z, lo), w), last);
        if (missing_bin) bins = nan_to(bins, z, missing);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(bins, bins));
    }
#endif
    tail::scaled_projection_bin_indices(x, y, wx, wy, norm, zmin, width, B, missing_bin, k, n, idx);
}

void bin_indices(const double* z, size_t n, double zmin, double width, int32_t B, bool missing_bin, int32_t* idx) {
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d lo = _mm_set1_pd(zmin), w = _mm_set1_pd(width);
    const __m128i last = _mm_set1_epi32(B - 1), missing = _mm_set1_epi32(B);
    for (; k + 2 <= n; k += 2) {
        const __m128d v = _mm_loadu_pd(z + k);
        __m128i b = clamped_bins(_mm_div_pd(_mm_sub_pd(v, lo), w), last);
        if (missing_bin) b = nan_to(b, v, missing);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(b, b));
    }
#endif
    for (; k < n; ++k) {
        const double v = z[k];
        // v != v is true for NaN alone. The condition covers both tests, so B is chosen just for a
        // NaN with the missing bin enabled; the factor 2 applies to either outcome.
        idx[k] = 2 * (missing_bin && v != v ? B : clamp_bin((v - zmin) / width, B));
    }
}

// Multiplies by scale where the other index functions divide by a width, and has no missing bin:
// the SSE2 loop puts a NaN projection in bin 0.
void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo, double scale, int32_t NB,
                        size_t n, int32_t* idx) {
    if (avx2_kernels()) return avx2::scaled_bin_indices(x1, x2, u, t, zlo, scale, NB, n, idx);
    size_t k = 0;
#if defined(__SSE2__)
    const __m128d uu = _mm_set1_pd(u), tt = _mm_set1_pd(t), lo = _mm_set1_pd(zlo), sc = _mm_set1_pd(scale);
    const __m128i last = _mm_set1_epi32(NB - 1);
    for (; k + 2 <= n; k += 2) {
        // (x2 * t + x1 * u): the same sum as x1 * u + x2 * t, addition being commutative.
        const __m128d z = project2(x1 + k, x2 + k, uu, tt);
        const __m128i b = clamped_bins(_mm_mul_pd(_mm_sub_pd(z, lo), sc), last);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(idx + k), _mm_add_epi32(b, b));
    }
#endif
    tail::scaled_bin_indices(x1, x2, u, t, zlo, scale, NB, k, n, idx);
}

// Without AVX2 the pairs go two at a time and an odd last one alone: count = 3 handles pairs 0 and
// 1 together, then pair 2. Sums are added to acc, so they must be initialised before the first
// block.
void add_masked_moments_group(const double* const* x1, const double* const* x2, const double* gs, const double* hs,
                              size_t n, int count, PairMoments* const* acc) {
    if (avx2_kernels()) return avx2::add_masked_moments_group(x1, x2, gs, hs, n, count, acc);
    for (int j = 0; j < count; j += 2) {
        if (j + 1 < count)
            add_masked_moments_x2(x1[j], x2[j], x1[j + 1], x2[j + 1], gs, hs, n, *acc[j], *acc[j + 1]);
        else
            add_masked_moments(x1[j], x2[j], gs, hs, n, *acc[j]);
    }
}

void add_masked_moments_block(const double* const* x, const double* gs, const double* hs, size_t n,
                              PairMoments* const* acc) {
    if (avx2_kernels()) return avx2::add_masked_moments_block(x, gs, hs, n, acc);
    // A null acc entry marks a pair that is not wanted. The tables kBlockFirst and kBlockSecond
    // map pair i to its two columns in x.
    for (int i = 0; i < kBlockPairs; ++i)
        if (acc[i]) add_masked_moments(x[kBlockFirst[i]], x[kBlockSecond[i]], gs, hs, n, *acc[i]);
}

void interleave_columns4(const double* const* x, size_t n, double* out) {
    if (avx2_kernels()) return avx2::interleave_columns4(x, n, out);
    // Row k of column j lands at 4 * k + j, so row 2 of column 3 is out[11]; out must hold 4 * n
    // values.
    for (size_t k = 0; k < n; ++k)
        for (int j = 0; j < 4; ++j) out[4 * k + j] = x[j][k];
}

void add_masked_moments_quad(const double* x1, const double* x2q, const double* gs, const double* hs, size_t n,
                             PairMoments* const* acc) {
    if (avx2_kernels()) return avx2::add_masked_moments_quad(x1, x2q, gs, hs, n, acc);
    // x2q has the layout interleave_columns4 writes: starting at x2q + j and stepping by 4 walks
    // column j, while x1 is an ordinary column.
    for (int j = 0; j < 4; ++j) add_masked_moments<4>(x1, x2q + j, gs, hs, n, *acc[j]);
}

void add_cross_moments_quads(const double* const* x1, const double* x2q, const double* hs, size_t n, int count,
                             double* const* acc) {
    if (avx2_kernels()) return avx2::add_cross_moments_quads(x1, x2q, hs, n, count, acc);
    const double* x2[4] = {x2q, x2q + 1, x2q + 2, x2q + 3};
    for (int i = 0; i < count; ++i) {
        // The same first column is repeated so that it pairs with each of the four interleaved
        // ones; acc[i] receives the sums of all four pairs.
        const double* first[4] = {x1[i], x1[i], x1[i], x1[i]};
        add_cross_moments_of<4, 4>(hs, n, first, x2, acc[i]);
    }
}

// Lets a caller find out whether the quad functions above run their AVX2 variants or the portable
// loops.
bool vector_moment_quads() { return avx2_kernels(); }

void column_moments_group(const double* const* x, const double* gs, const double* hs, size_t n, int count,
                          ColumnMoments* const* out) {
    if (avx2_kernels()) return avx2::column_moments_group(x, gs, hs, n, count, out);
    for (int j = 0; j < count; ++j) add_column_moments(x[j], gs, hs, n, *out[j]);
}

// Threads divide the columns, not the rows, so each column is summed by one thread over the rows
// in order and the result does not depend on how the sums are split. Columns are indexed by
// position in the node's row list, matching the derivatives that load brings into that order.
void column_moments_of(const std::vector<const double*>& columns, const std::vector<ColumnMoments*>& out,
                       const RowDerivatives& d, int threads) {
    // Rounded up, so the last group may be short; the bounds on j and count below keep it within
    // columns.
    const int64_t groups = (static_cast<int64_t>(columns.size()) + kColumnGroup - 1) / kColumnGroup;
    if (groups == 0) return;
    parallel::for_blocks(groups, threads, [&](int64_t first_group, int64_t end_group, int) {
        // Each thread resets the results of its own groups before the sweep, because the blocks
        // only add to them.
        for (size_t j = static_cast<size_t>(first_group) * kColumnGroup;
             j < std::min(columns.size(), static_cast<size_t>(end_group) * kColumnGroup); ++j)
            *out[j] = empty_column_moments();
        // Default-initialised: every block is written before it is read.
        const std::unique_ptr<DerivativeBlock> block(new DerivativeBlock);
        // Blocks form the outer loop so that a block's derivatives are loaded once and serve every
        // group of the thread.
        for_row_blocks(d.n, [&](size_t r0, size_t len) {
            block->load(d, r0, len);
            for (int64_t i = first_group; i < end_group; ++i) {
                const size_t first = static_cast<size_t>(i) * kColumnGroup;
                const int count = static_cast<int>(std::min<size_t>(kColumnGroup, columns.size() - first));
                const double* x[kColumnGroup];
                for (int j = 0; j < count; ++j) x[j] = columns[first + j] + r0;
                column_moments_group(x, block->gs, block->hs, len, count, out.data() + first);
            }
        });
    });
}

namespace {

// scatter_add_group for N histograms, N known when compiling so the
// histograms' addresses stay in registers; the bins of histogram j lie
// kBlockRows entries after those of histogram j - 1, so one row counter
// addresses them all.
template <int N>
void scatter_add_n(const int32_t* idx, double* const* hists, const double* gh, size_t n) {
    double* hs[N];
    for (int j = 0; j < N; ++j) hs[j] = hists[j];
    size_t k = 0;
#if defined(__SSE2__)
    // Two rows at a time: one 8-byte load brings a histogram's offsets of
    // both rows (the first row's in the low half, x86 being little-endian),
    // which spares a load per row and histogram on the load ports.
    for (; k + 2 <= n; k += 2) {
        uint64_t two[N];
        // With offsets 4 and 10 for the two rows, the low half of two[j] is 4 and the high half
        // 10. Both are unsigned here, which holds because bin indices are clamped to 0 or more.
        for (int j = 0; j < N; ++j) std::memcpy(&two[j], idx + static_cast<size_t>(j) * kBlockRows + k, 8);
        const __m128d row0 = _mm_loadu_pd(gh + 2 * k);
        for (int j = 0; j < N; ++j) {
            double* bin = hs[j] + static_cast<uint32_t>(two[j]);
            _mm_storeu_pd(bin, _mm_add_pd(_mm_loadu_pd(bin), row0));
        }
        // The second row's bins are loaded after the first row's sums are stored. Both rows may
        // fall in the same bin, and loading it earlier would lose the first row's addition; this
        // order also keeps each sum in row order.
        const __m128d row1 = _mm_loadu_pd(gh + 2 * k + 2);
        for (int j = 0; j < N; ++j) {
            double* bin = hs[j] + (two[j] >> 32);
            _mm_storeu_pd(bin, _mm_add_pd(_mm_loadu_pd(bin), row1));
        }
    }
#endif
    for (; k < n; ++k) {
        for (int j = 0; j < N; ++j) {
            double* bin = hs[j] + idx[static_cast<size_t>(j) * kBlockRows + k];
            bin[0] += gh[2 * k];
            bin[1] += gh[2 * k + 1];
        }
    }
}

}  // namespace

// count must be 1 to 4: every other value runs the four-histogram version, which reads four
// entries of hists and four index blocks.
void scatter_add_group(const int32_t* idx, int count, double* const* hists, const double* gh, size_t n) {
    switch (count) {
        case 1: scatter_add_n<1>(idx, hists, gh, n); break;
        case 2: scatter_add_n<2>(idx, hists, gh, n); break;
        case 3: scatter_add_n<3>(idx, hists, gh, n); break;
        default: scatter_add_n<4>(idx, hists, gh, n); break;
    }
}

void scatter_add(const int32_t* idx, const double* g, const double* h, size_t n, double* hist) {
#if defined(__SSE2__)
    for (size_t k = 0; k < n; ++k) {
        double* bin = hist + idx[k];
        // _mm_set_pd takes the high lane first, so g goes to bin[0] and h to bin[1]. idx[k] is
        // already doubled and is used as the offset directly.
        _mm_storeu_pd(bin, _mm_add_pd(_mm_loadu_pd(bin), _mm_set_pd(h[k], g[k])));
    }
#else
    for (size_t k = 0; k < n; ++k) {
        hist[idx[k]] += g[k];
        hist[idx[k] + 1] += h[k];
    }
#endif
}

}  // namespace nimbrel
