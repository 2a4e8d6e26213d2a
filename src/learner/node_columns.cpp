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
    const bool consecutive = consecutive_features(from_x);
    parallel::for_chunks(static_cast<int64_t>(n), kGatherChunk, threads, [&](int64_t begin, int64_t end, int) {
        const size_t b = static_cast<size_t>(begin), e = static_cast<size_t>(end);
        for (size_t i = 0; i < copied.size(); ++i) std::copy(copied[i] + b, copied[i] + e, to_copy[i] + b);
        if (!from_x.empty())
            gather_columns(X, p, rows.data(), n, from_x.data(), from_x.size(), consecutive, to_x.data(), b, e);
    });
}

void divide_node_columns(double* data, size_t stride, size_t m, size_t n, const uint8_t* sides,
                         double* const scratch[2], int threads) {
    parallel::for_chunks(static_cast<int64_t>(m), 1, std::min(threads, 2), [&](int64_t begin, int64_t end, int t) {
        for (int64_t j = begin; j < end; ++j)
            divide_column(data + static_cast<size_t>(j) * stride, sides, n, scratch[t]);
    });
}

}  // namespace nimbrel
