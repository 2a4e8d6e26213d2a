// A node's rows of some features, copied out of row-major X (or out of
// screening's copy of them) as columns, the layout every pair sweep reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/candidates.h"
#include "learner/grow.h"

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

// The run bounds of o columns already in place (column i at cols + i *
// stride, n values), as gather_node_columns writes them while it copies,
// into *bounds, made large enough; the columns are shared out over
// `threads` threads. Returns where the bounds start (laid out as there).
const float* ready_column_bounds(const double* cols, size_t stride, size_t n, size_t o, std::vector<float>& bounds,
                                 int threads);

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

// Points each child at its part of the node's columns (column j at
// columns + j * stride): the left child's values are the first of each
// column, the right child's follow them. The buffer then holds both
// children's parts until they are grown; a node grown before the right child
// (one of the left child's subtree) only works within its own part.
void place_children(double* columns, size_t stride, NodeTask& left, NodeTask& right);

// The node's o columns (column j at cols + j * stride, n values in list
// order) kept for its larger child, which finds them ready, while the
// smaller child copies its own from X into its part: the larger side's
// values of each column are moved where that child's part lies (in place,
// no scratch), the smaller side's are overwritten. For a node whose children
// search the same features in the same order.
void keep_larger_side(double* cols, size_t stride, size_t o, size_t n, const std::vector<uint8_t>& sides,
                      NodeTask& left, NodeTask& right);

}  // namespace nimbrel
