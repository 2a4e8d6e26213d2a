// AVX2 forms of the column kernels (column_kernels.h), four rows or four
// features per vector. The dispatching functions of column_kernels.h call
// them when avx2_kernels() holds; each moves exactly the values of its SSE2
// form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbrel::avx2 {

void gather_run_columns(const double* X, int32_t p, const int32_t* rows, size_t n, int32_t first, size_t o,
                        double* cols, size_t stride, float* lo, float* hi, size_t j0, size_t j1);
void gather_columns(const double* X, int32_t p, const int32_t* rows, size_t n, const int32_t* features, size_t o,
                    bool consecutive, double* const* cols, size_t k0, size_t k1);
// Rows [0, n - n % 4) of divide_column; returns the left values written.
size_t divide_column_rows(double* column, const uint8_t* sides, size_t n, double* scratch, size_t& right);
// keep_side_values over rows [0, n), n a multiple of four: the left side's
// from the front (returns where they end), or the right side's to end at
// `end` (the rows after n already moved there by the caller).
size_t keep_left_rows(double* column, const uint8_t* sides, size_t n);
void keep_right_rows(double* column, const uint8_t* sides, size_t n, size_t end);
// The lowest and highest non-NaN value of x[0, n), starting from lo and hi.
void column_range(const double* x, size_t n, double& lo, double& hi);

}  // namespace nimbrel::avx2
