// A node's rows of some features, copied out of row-major X (or out of
// screening's copy of them) as columns, the layout every pair sweep reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/candidates.h"

namespace nimbrel {

// Copies the node's rows of `features` into cols: cols[i * stride + k] =
// X[rows[k] * p + features[i]], k < n = rows.size(), each row of X read
// once.
// Chunks of rows go to whichever of `threads` threads is free: the reads
// wait on memory, at paces that differ between the threads.
//
// With `bounds` and features that follow one another, the copy goes a run
// of rows at a time, several features per load, and also writes the runs'
// bounds (gather_run_columns, column_kernels.h) into *bounds, made large
// enough: column i's lower bounds from the returned pointer + i * runs, its
// upper ones from there + (features.size() + i) * runs, runs =
// bound_runs(n). Otherwise returns nullptr and leaves *bounds alone.
const float* gather_node_columns(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                 const std::vector<int32_t>& features, double* cols, size_t stride,
                                 std::vector<float>* bounds, int threads);

// The same copy, without bounds, with screening's copy of the node's
// candidates at hand: features among the candidates are read from that
// copy, any other from X.
void gather_copied_columns(const double* X, int32_t p, const std::vector<int32_t>& rows,
                           const std::vector<int32_t>& features, const CandidateCopy& copy, double* cols,
                           size_t stride, int threads);

// Divides the m columns of a node's copy (column j at data + j * stride, n
// values in the order of the node's row list) as the rows are divided
// (sides[k] = 1 when row position k goes right), each as divide_column does:
// the left child's values of column j are then its first n_left values, the
// right child's the rest, both in their lists' order. Columns go to
// whichever of at most two threads is free; thread t divides through
// scratch[t], room for n values.
void divide_node_columns(double* data, size_t stride, size_t m, size_t n, const uint8_t* sides,
                         double* const scratch[2], int threads);

}  // namespace nimbrel
