// Kernels that copy a node's columns out of row-major X and move them in
// place as the node's rows are divided. Values are moved, never computed:
// every copy holds the bits of X. The run bounds written beside a copy let
// the searches' range sweeps pass over runs of rows (row_kernels.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "learner/row_derivatives.h"

namespace nimbrel {

// Rows per run of the bounds that let the range sweep pass over rows. A
// block of the sweeps holds whole runs.
constexpr size_t kBoundRows = 128;
static_assert(kBlockRows % kBoundRows == 0);

// Runs of kBoundRows rows in n rows, the last one possibly shorter.
constexpr size_t bound_runs(size_t n) { return (n + kBoundRows - 1) / kBoundRows; }

// The rows of o consecutive features of row-major X (p columns) from
// feature `first`, as columns of the n rows listed in `rows`:
// cols[i * stride + k] = X[rows[k] * p + first + i], for the runs of kBoundRows
// rows [j0, j1) (the last run of the n rows shorter). With each column's
// run bounds: for column i and run j, lo[i * runs + j] <= every non-NaN
// value of the run <= hi[i * runs + j] (runs = the number of runs of n
// rows), both floats rounded outward, +infinity and -infinity for a run
// without one.
void gather_run_columns(const double* X, int32_t p, const int32_t* rows, size_t n, int32_t first, size_t o,
                        double* cols, size_t stride, float* lo, float* hi, size_t j0, size_t j1);

// The rows [k0, k1) of the n listed rows of row-major X (p columns) as
// columns: cols[i][k] = X[rows[k] * p + features[i]], i < o. Rows go four
// at a time, every column taking their four values with one store, so that
// all the columns' lines fill side by side as the rows of X stream in. With
// `consecutive`, features[i] = features[0] + i.
void gather_columns(const double* X, int32_t p, const int32_t* rows, size_t n, const int32_t* features, size_t o,
                    bool consecutive, double* const* cols, size_t k0, size_t k1);

// Divides a column of a node's n values, in the order of its row list, as
// the rows are divided (sides[k] = 1 when row position k goes right, else
// 0): in place, the left rows' values first and the right rows' after them,
// each side in list order. `scratch` (room for n values) holds the right
// values on the way.
void divide_column(double* column, const uint8_t* sides, size_t n, double* scratch);

// Keeps one side's values of a column of a node's n values (in list order,
// sides as for divide_column) where that side's child finds them, in list
// order: the left side's from column[0] on, the right side's ending at
// column[n - 1]. The other side's values are overwritten.
void keep_side_values(double* column, const uint8_t* sides, size_t n, bool right);

// The run bounds of o columns in place, as gather_run_columns gives them
// while it copies: column i's n values from cols + i * stride, its bounds
// of run j at lo[i * runs + j] and hi[i * runs + j].
void column_run_bounds(const double* cols, size_t stride, size_t n, size_t o, float* lo, float* hi);

}  // namespace nimbrel
