/*
 * Fills a column-major buffer with a node's values and later splits that buffer between the node's
 * children. Column i starts at i * stride and its values follow the order of the node's row list.
 * Copies out of X are shared out by ranges of row positions, while work on columns already in
 * place is shared out by column, so threads write separate parts. After a split, the values are
 * moved within each column first, and the children then get pointers into the same buffer, offset
 * by the left child's row count.
 */
#include "learner/node_columns.h"

#include <algorithm>
#include <cstddef>

#include "learner/column_kernels.h"
#include "learner/workspace.h"
#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// Rows per chunk of the copy.
constexpr int64_t kGatherChunk = 2048;
// The bounded copy hands out whole runs, so a chunk of rows has to be an exact number of them for
// the division below to lose nothing.
static_assert(kGatherChunk % static_cast<int64_t>(kBoundRows) == 0);

}  // namespace

const float* gather_node_columns(const double* X, int32_t p, const std::vector<int32_t>& rows,
                                 const std::vector<int32_t>& features, double* cols, size_t stride,
                                 std::vector<float>* bounds, int threads) {
    const size_t n = rows.size(), o = features.size();
    if (bounds && o > 0 && consecutive_features(features)) {
        const size_t runs = bound_runs(n);
        resize_scratch(*bounds, 2 * o * runs);
        float* lo = bounds->data();
        // The loop counts runs, not rows, so no run's bounds are shared between two threads.
        parallel::for_chunks(static_cast<int64_t>(runs), kGatherChunk / static_cast<int64_t>(kBoundRows), threads,
                             [&](int64_t j0, int64_t j1, int) {
                                 gather_run_columns(X, p, rows.data(), n, features.front(), o, cols, stride, lo,
                                                    lo + o * runs, static_cast<size_t>(j0), static_cast<size_t>(j1));
                             });
        return lo;
    }
    // Otherwise the plain copy: gather_copied_columns with no screening copy.
    gather_copied_columns(X, p, rows, features, CandidateCopy{}, cols, stride, threads);
    return nullptr;
}

const float* ready_column_bounds(const double* cols, size_t stride, size_t n, size_t o, std::vector<float>& bounds,
                                 int threads) {
    const size_t runs = bound_runs(n);
    resize_scratch(bounds, 2 * o * runs);
    float* lo = bounds.data();
    parallel::for_chunks(static_cast<int64_t>(o), 1, threads, [&](int64_t begin, int64_t end, int) {
        const size_t b = static_cast<size_t>(begin), e = static_cast<size_t>(end);
        // With o = 3 and runs = 5, column 1 has its lower bounds at offset 5 and its upper ones at
        // (3 + 1) * 5 = 20.
        column_run_bounds(cols + b * stride, stride, n, e - b, lo + b * runs, lo + (o + b) * runs);
    });
    return lo;
}

void gather_copied_columns(const double* X, int32_t p, const std::vector<int32_t>& rows,
                           const std::vector<int32_t>& features, const CandidateCopy& copy, double* cols,
                           size_t stride, int threads) {
    const size_t n = rows.size(), o = features.size();
    std::vector<const double*> copied;
    std::vector<double*> to_copy, to_x;
    std::vector<int32_t> from_x;
    for (size_t i = 0; i < o; ++i) {
        if (const double* c = copy.column(features[i])) {
            copied.push_back(c);
            to_copy.push_back(cols + i * stride);
        } else {
            from_x.push_back(features[i]);
            to_x.push_back(cols + i * stride);
        }
    }
    // Tested on what is left for X: features 3, 4, 5 with 4 already copied leave 3 and 5, which
    // have a gap.
    const bool consecutive = consecutive_features(from_x);
    parallel::for_chunks(static_cast<int64_t>(n), kGatherChunk, threads, [&](int64_t begin, int64_t end, int) {
        const size_t b = static_cast<size_t>(begin), e = static_cast<size_t>(end);
        // The screening copy is already in row-list order, so positions b to e serve both sides
        // without going through rows.
        for (size_t i = 0; i < copied.size(); ++i) std::copy(copied[i] + b, copied[i] + e, to_copy[i] + b);
        if (!from_x.empty())
            gather_columns(X, p, rows.data(), n, from_x.data(), from_x.size(), consecutive, to_x.data(), b, e);
    });
}

void divide_node_columns(double* data, size_t stride, size_t m, size_t n, const uint8_t* sides,
                         double* const scratch[2], int threads) {
    // The cap of two matches the two scratch buffers, which t indexes.
    parallel::for_chunks(static_cast<int64_t>(m), 1, std::min(threads, 2), [&](int64_t begin, int64_t end, int t) {
        for (int64_t j = begin; j < end; ++j)
            divide_column(data + static_cast<size_t>(j) * stride, sides, n, scratch[t]);
    });
}

void place_children(double* columns, size_t stride, NodeTask& left, NodeTask& right) {
    left.columns = columns;
    // Both row lists must be final here: with 3 left rows, the right child's values start at
    // position 3 of each column.
    right.columns = columns + left.rows.size();
    left.column_stride = right.column_stride = stride;
}

void keep_larger_side(double* cols, size_t stride, size_t o, size_t n, const std::vector<uint8_t>& sides,
                      NodeTask& left, NodeTask& right) {
    // A tie keeps the left side; the same flag later picks the child marked ready, so the two must
    // agree.
    const bool right_larger = right.rows.size() > left.rows.size();
    const int threads = parallel::team_size(static_cast<int64_t>(n) * static_cast<int64_t>(o) > parallel::kPairWork);
    parallel::for_chunks(static_cast<int64_t>(o), 1, threads, [&](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i)
            keep_side_values(cols + static_cast<size_t>(i) * stride, sides.data(), n, right_larger);
    });
    place_children(cols, stride, left, right);
    (right_larger ? right : left).columns_ready = true;
}

}  // namespace nimbrel
