// AVX2 forms of the two screening passes over a node's rows (candidates.cpp
// holds the SSE2 forms and chooses). Four candidates share a vector and the
// running sums stay in registers from row to row; each candidate's sums run
// over the rows in order, with the operations of the SSE2 form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "learner/row_derivatives.h"

namespace nimbrel::avx2 {

// Candidates per pass over the rows: six vectors of four, so both passes keep
// all their running sums in the sixteen vector registers. More candidates
// take a pass over the rows per group of this many.
constexpr size_t kCandidatesPerPass = 24;

// count[j] = the number and sum[j] = the sum of the non-missing values of
// candidate cand[j] over the rows, j < m, each sum from +0.0 in row order.
// With `consecutive`, cand[j] = cand[0] + j.
void screen_count_sum(const double* X, int32_t p, const std::vector<int32_t>& rows, const int32_t* cand,
                      bool consecutive, size_t m, double* count, double* sum);

// The same counts and sums over columns: candidate j's value at row
// position k is columns[j * stride + k], k < n.
void screen_column_count_sum(const double* columns, size_t n, size_t stride, size_t m, double* count, double* sum);

// sxx[j] = the sum of (x - mean[j])^2 and sxg[j] = the sum of
// (x - mean[j]) * (deriv.g_at(k) - gbar) over every row rows[k]'s
// non-missing value x of candidate cand[j], j < m, each from +0.0 in row
// order. With gss, also *gss = the sum of (deriv.g_at(k) - gbar)^2 from +0.0
// in row order.
void screen_centred_sums(const double* X, int32_t p, const std::vector<int32_t>& rows, const RowDerivatives& deriv,
                         double gbar, const int32_t* cand, bool consecutive, size_t m, const double* mean, double* sxx,
                         double* sxg, double* gss);

// The same over columns: candidate j's value at row position k is
// columns[j * stride + k], k < n.
void screen_column_centred_sums(const double* columns, size_t n, size_t stride, const RowDerivatives& deriv,
                                double gbar, size_t m, const double* mean, double* sxx, double* sxg, double* gss);

}  // namespace nimbrel::avx2
