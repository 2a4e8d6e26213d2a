// Per-row kernels of the threshold searches, computed for several rows at
// once (one vector lane per row). Every row's result comes from the same
// IEEE operations, in the same order, as the row alone would give; no sum
// runs across rows here, and the histogram sums of scatter_add run row by
// row.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/column_kernels.h"
#include "learner/pair_moments.h"

namespace nimbrel {

// The bin-index kernels below write each row's bin b as 2 b, the offset of
// the bin's gradient sum in a histogram that keeps a bin's gradient and
// hessian sums side by side (hist[2 b], hist[2 b + 1]); the scatters take
// these offsets as they are, so a bin's address needs no further scaling.

// Widens [zmin, zmax] to the non-NaN projections x1[k] * u + x2[k] * t,
// k < n, without storing them (zmin and zmax start at +infinity and
// -infinity). Which of -0.0 and +0.0 ends up in zmin or zmax when both occur
// is left open: they compare equal, and the searches use zmin and zmax only
// in ways where the sign of a zero cannot matter. With `any_nan`, *any_nan is
// also set when some projection is NaN.
void widen_projection_range(const double* x1, const double* x2, double u, double t, size_t n, double& zmin,
                            double& zmax, bool* any_nan = nullptr);

// widen_projection_range over rows [0, n), n at most kBlockRows, with the
// run bounds of x1 and x2 from the first row on (lo1[j], hi1[j] for the
// run of rows from j * kBoundRows). A run whose box of values projects
// inside [zmin, zmax] is passed over: rounding is monotone, so with A the
// corner of x1's bounds toward -infinity along u (the lower bound when
// u >= 0, else the upper one) and B likewise for x2 and t, every projection
// of the run is at least A * u + B * t as doubles compute it, and at most
// the same sum from the opposite corner. The range comes out as the full
// sweep gives it (up to the sign of a zero, left open there too).
void widen_projection_range_runs(const double* x1, const double* x2, const float* lo1, const float* hi1,
                                 const float* lo2, const float* hi2, double u, double t, size_t n, double& zmin,
                                 double& zmax);

// idx[k] = the offset (2 b) of the bin b of the projection z = x1[k] * u +
// x2[k] * t, as bin_indices gives it with `missing_bin`: b = B for a NaN z.
// zmin and width must come from these rows' own range (as
// widen_projection_range gives it): zmin at most every non-NaN z, width =
// (zmax - zmin) / B with zmax at least every one. The AVX2 form then leaves
// out the clamps that cannot apply while the width is finite.
void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin, double width,
                           int32_t B, size_t n, int32_t* idx);

// The lineage builder's projections z = (x[k] * wx + y[k] * wy) / norm: the
// range of the non-NaN ones is widened into [zmin, zmax], and `any_nan` set
// when some z is NaN.
void widen_scaled_projection_range(const double* x, const double* y, double wx, double wy, double norm, size_t n,
                                   double& zmin, double& zmax, bool& any_nan);

// widen_scaled_projection_range over rows [0, n), n at most kBlockRows, for
// a finite, positive norm, with the run bounds of x and y from the first row
// on (as widen_projection_range_runs takes them). A run is passed over when
// its box of values projects inside [zmin, zmax], to finite values, and
// either `clean` holds (neither column has a NaN among the node's rows) or
// any_nan is already set: none of its projections could then widen the
// range, and any NaN among them could only set any_nan again. The range and
// any_nan come out as the full sweep gives them (up to the sign of a zero).
void widen_scaled_projection_range_runs(const double* x, const double* y, const float* lo1, const float* hi1,
                                        const float* lo2, const float* hi2, double wx, double wy, double norm,
                                        size_t n, bool clean, double& zmin, double& zmax, bool& any_nan);

// idx[k] = the offset (2 b) of the bin b of z = (x[k] * wx + y[k] * wy) /
// norm as bin_indices gives it, zmin and width from these rows' own range
// (as widen_scaled_projection_range gives it; see projected_bin_indices).
void scaled_projection_bin_indices(const double* x, const double* y, double wx, double wy, double norm, double zmin,
                                   double width, int32_t B, bool missing_bin, size_t n, int32_t* idx);

// idx[k] = 2 b, b the bin of z[k] among B equal-width bins of the given
// width from zmin: (z[k] - zmin) / width truncated toward zero, clamped to
// [0, B - 1]. With `missing_bin`, a NaN z[k] gets b = B instead.
void bin_indices(const double* z, size_t n, double zmin, double width, int32_t B, bool missing_bin, int32_t* idx);

// idx[k] = 2 b, b the bin of the projection (x2[k] * t + x1[k] * u) among
// NB bins of a fixed range from zlo: ((x2[k] * t + x1[k] * u) - zlo) * scale
// truncated toward zero, clamped to [0, NB - 1]. The values hold no NaN.
void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo, double scale, int32_t NB,
                        size_t n, int32_t* idx);

// Up to this many pairs share a pass of add_masked_moments_group.
constexpr int kMaskedGroup = 4;

// add_masked_moments (pair_moments.h) for `count` pairs (1 to kMaskedGroup)
// in one pass over the rows: pair j's columns x1[j], x2[j], its sums *acc[j].
// The pairs take vector lanes side by side; each lane performs exactly the
// operations of the one-pair loop.
void add_masked_moments_group(const double* const* x1, const double* const* x2, const double* gs, const double* hs,
                              size_t n, int count, PairMoments* const* acc);

// The pairs of four columns that lie in one block of four (moment_quads.h),
// in this order: (0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3); pair i
// reads columns kBlockFirst[i] and kBlockSecond[i].
constexpr int kBlockPairs = 6;
constexpr int kBlockFirst[kBlockPairs] = {0, 0, 0, 1, 1, 2};
constexpr int kBlockSecond[kBlockPairs] = {1, 2, 3, 2, 3, 3};

// add_masked_moments_group for pairs of the four columns x[0] to x[3]:
// acc[i] receives the sums of the i-th of the kBlockPairs pairs, or is null
// for a pair not summed here. The first four pairs go in one pass, the last
// two in another, each pass taking its lanes' values from the four columns
// (two of them for the first values, three for the second) without
// gathering them value by value; each pair's sums exactly as on its own.
void add_masked_moments_block(const double* const* x, const double* gs, const double* hs, size_t n,
                              PairMoments* const* acc);

// Four columns side by side: out[4 k + j] = x[j][k] for the rows k < n.
void interleave_columns4(const double* const* x, size_t n, double* out);

// add_masked_moments_group for four pairs that share their first column x1
// and whose second columns lie side by side in x2q, as interleave_columns4
// lays them out (pair j's value of row k at x2q[4 k + j]): each pair's sums
// exactly as on its own. Several groups of pairs reading the same
// interleaved columns save the gathering of their lanes row by row.
void add_masked_moments_quad(const double* x1, const double* x2q, const double* gs, const double* hs, size_t n,
                             PairMoments* const* acc);

// Up to this many quads share a pass of add_cross_moments_quads.
constexpr int kCrossQuads = 4;

// add_cross_moments (pair_moments.h) for `count` quads (1 to kCrossQuads)
// of four pairs whose second columns lie side by side in x2q, as
// interleave_columns4 lays them out: quad i's first column is x1[i], and
// its pair j's sum acc[i][j] takes h * x1 * x2 of every row, exactly as on
// its own. Several quads per pass keep several sums running at once.
void add_cross_moments_quads(const double* const* x1, const double* x2q, const double* hs, size_t n, int count,
                             double* const* acc);

// Whether add_masked_moments_quad and add_cross_moments_quads are vectorised
// across their four pairs; when they are not, interleaving the columns gains
// nothing.
bool vector_moment_quads();

// Up to this many pairs share a pass of add_cross_moments (pair_moments.h).
constexpr int kCrossGroup = 4;

// Sweep-1 moments of `count` pair states of a search (pairs[j] points at
// state j) over the len rows of a block: each state has the positions a and
// b of its two columns and its sums m; column(i) is the block's values of the
// column at position i, and gs, hs the block's derivatives. The masked form
// (up to kMaskedGroup pairs) sums every moment over the rows where both
// values are present; the cross form (up to kCrossGroup pairs of columns
// without NaN) only m.S12.
template <class Pair, class Column>
void add_masked_moments_of(Pair* const* pairs, int count, Column&& column, size_t len, const double* gs,
                           const double* hs) {
    const double* x1[kMaskedGroup];
    const double* x2[kMaskedGroup];
    PairMoments* acc[kMaskedGroup];
    for (int j = 0; j < count; ++j) {
        x1[j] = column(pairs[j]->a);
        x2[j] = column(pairs[j]->b);
        acc[j] = &pairs[j]->m;
    }
    add_masked_moments_group(x1, x2, gs, hs, len, count, acc);
}

// The same for `count` consecutive pair states.
template <class Pair, class Column>
void add_masked_moments_of(Pair* pairs, int count, Column&& column, size_t len, const double* gs,
                           const double* hs) {
    Pair* each[kMaskedGroup];
    for (int j = 0; j < count; ++j) each[j] = pairs + j;
    add_masked_moments_of(static_cast<Pair* const*>(each), count, column, len, gs, hs);
}

template <class Pair, class Column>
void add_cross_moments_of(Pair* pairs, int count, Column&& column, size_t len, const double* hs) {
    const double* x1[kCrossGroup];
    const double* x2[kCrossGroup];
    double acc[kCrossGroup];
    for (int j = 0; j < count; ++j) {
        x1[j] = column(pairs[j].a);
        x2[j] = column(pairs[j].b);
        acc[j] = pairs[j].m.S12;
    }
    add_cross_moments(hs, len, x1, x2, count, acc);
    for (int j = 0; j < count; ++j) pairs[j].m.S12 = acc[j];
}

// Up to this many columns share a pass of column_moments_group.
constexpr int kColumnGroup = 4;

// add_column_moments (pair_moments.h) of `count` columns (1 to
// kColumnGroup) in one pass over the rows: rows [0, n) of column x[j] are
// added to *out[j], exactly as on its own.
void column_moments_group(const double* const* x, const double* gs, const double* hs, size_t n, int count,
                          ColumnMoments* const* out);

// column_moments of every listed column over the node's rows, *out[j] for
// columns[j], with d the node's derivatives: groups of kColumnGroup columns,
// the groups spread over `threads` threads, each thread sweeping the rows
// block by block for all its groups.
void column_moments_of(const std::vector<const double*>& columns, const std::vector<ColumnMoments*>& out,
                       const RowDerivatives& d, int threads);

// Up to this many histograms share a pass of scatter_add_group.
constexpr int kHistGroup = 4;

// scatter_add for `count` histograms at once (1 to kHistGroup), the
// gradient and hessian of row k side by side at gh[2 k] and gh[2 k + 1]: row
// k goes to the bin at offset idx[j * kBlockRows + k] (twice the bin) of
// histogram hists[j], for every j, before row k + 1 (n at most kBlockRows, as
// in the searches' blocks).
void scatter_add_group(const int32_t* idx, int count, double* const* hists, const double* gh, size_t n);

// Adds (g[k], h[k]) to the bin at offset idx[k] (twice the bin) of a
// histogram that keeps the gradient and hessian sums of a bin side by side
// (hist[2 b], hist[2 b + 1]), row by row for k = 0, 1, ..., n - 1.
void scatter_add(const int32_t* idx, const double* g, const double* h, size_t n, double* hist);

}  // namespace nimbrel
