// AVX2 forms of the row kernels (row_kernels.h) and of the masked pair
// moments, four rows or four pairs per vector. The dispatching functions of
// row_kernels.h call them when avx2_kernels() holds; each gives exactly the
// bits of its SSE2 form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "learner/pair_moments.h"

namespace nimbrel::avx2 {

void widen_projection_range(const double* x1, const double* x2, double u, double t, size_t n, double& zmin,
                            double& zmax, bool* any_nan);
void projected_bin_indices(const double* x1, const double* x2, double u, double t, double zmin, double width,
                           int32_t B, size_t n, int32_t* idx);
void scaled_projection_bin_indices(const double* x, const double* y, double wx, double wy, double norm, double zmin,
                                   double width, int32_t B, bool missing_bin, size_t n, int32_t* idx);
void scaled_bin_indices(const double* x1, const double* x2, double u, double t, double zlo, double scale, int32_t NB,
                        size_t n, int32_t* idx);
void widen_projection_range_runs(const double* x1, const double* x2, const float* lo1, const float* hi1,
                                 const float* lo2, const float* hi2, double u, double t, size_t n, double& zmin,
                                 double& zmax);
void widen_scaled_projection_range_runs(const double* x, const double* y, const float* lo1, const float* hi1,
                                        const float* lo2, const float* hi2, double wx, double wy, double norm,
                                        size_t n, bool clean, double& zmin, double& zmax, bool& any_nan);
// Masked moments of `count` pairs (1 to 4), one lane per pair.
void add_masked_moments_group(const double* const* x1, const double* const* x2, const double* gs, const double* hs,
                              size_t n, int count, PairMoments* const* acc);
// Masked moments of the pairs of four columns of one block (row_kernels.h).
void add_masked_moments_block(const double* const* x, const double* gs, const double* hs, size_t n,
                              PairMoments* const* acc);
// Masked moments of four pairs sharing their first column, the second
// columns interleaved, one lane per pair.
void add_masked_moments_quad(const double* x1, const double* x2q, const double* gs, const double* hs, size_t n,
                             PairMoments* const* acc);
// Cross moments of `count` quads (1 to 4) of pairs reading the same
// interleaved second columns, one lane per pair and one register per quad.
void add_cross_moments_quads(const double* const* x1, const double* x2q, const double* hs, size_t n, int count,
                             double* const* acc);
void interleave_columns4(const double* const* x, size_t n, double* out);
// Column moments of `count` columns (1 to 4), one lane each.
void column_moments_group(const double* const* x, const double* gs, const double* hs, size_t n, int count,
                          ColumnMoments* const* out);

}  // namespace nimbrel::avx2
