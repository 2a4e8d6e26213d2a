// Requests for the cache lines of rows of X ahead of their use: a node's
// rows lie scattered over the row-major matrix, where the hardware does not
// guess the next line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {

// The node's rows are scattered over X: reading them row by row, every cache
// line of a row is requested a few rows ahead of its use.
inline void prefetch_row(const double* X, int32_t p, const std::vector<int32_t>& rows, size_t k) {
    constexpr size_t kAhead = 16;
    if (k + kAhead < rows.size()) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(X + static_cast<int64_t>(rows[k + kAhead]) * p);
        const uintptr_t end = start + static_cast<uintptr_t>(p) * sizeof(double);
        for (uintptr_t line = start & ~uintptr_t{63}; line < end; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line));
    }
}

// The lines of X holding features [first, first + o) of the listed rows,
// asked for ahead of their use (into the second-level cache): the next run
// of gather_run_columns.
inline void prefetch_rows(const double* X, int32_t p, const int32_t* rows, size_t count, int32_t first, size_t o) {
    for (size_t k = 0; k < count; ++k) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(X + static_cast<int64_t>(rows[k]) * p + first);
        const uintptr_t end = start + o * sizeof(double);
        for (uintptr_t line = start & ~uintptr_t{63}; line < end; line += 64)
            __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 2);
    }
}

}  // namespace nimbrel
