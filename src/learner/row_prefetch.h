// Requests for the cache lines of rows of X ahead of their use: a node's
// rows lie scattered over the row-major matrix, where the hardware does not
// guess the next line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbrel {

// Ask for the cache line at `line`: into every cache level, or (_l2) into
// the second level and beyond. The instructions are written out because GCC
// may drop a loop that holds nothing but its prefetch builtin, as a loop
// without effects (seen with GCC 12 at -O3).
inline void prefetch_line(uintptr_t line) {
#if defined(__x86_64__)
    asm volatile("prefetcht0 %0" : : "m"(*reinterpret_cast<const char*>(line)));
#else
    __builtin_prefetch(reinterpret_cast<const void*>(line));
#endif
}
inline void prefetch_line_l2(uintptr_t line) {
#if defined(__x86_64__)
    asm volatile("prefetcht1 %0" : : "m"(*reinterpret_cast<const char*>(line)));
#else
    __builtin_prefetch(reinterpret_cast<const void*>(line), 0, 2);
#endif
}

// The node's rows are scattered over X: reading them row by row, every cache
// line of a row is requested a few rows ahead of its use. `at` points at the
// row about to be read in a list ending before `end`.
inline void prefetch_row(const double* X, int32_t p, const int32_t* at, const int32_t* end) {
    constexpr ptrdiff_t kAhead = 16;
    if (end - at <= kAhead || p <= 0) return;
    const uintptr_t start = reinterpret_cast<uintptr_t>(X + static_cast<int64_t>(at[kAhead]) * p);
    const uintptr_t stop = start + static_cast<uintptr_t>(p) * sizeof(double);
    for (uintptr_t line = start & ~uintptr_t{63}; line < stop; line += 64) prefetch_line(line);
}

// The same for row position k of a node's list.
inline void prefetch_row(const double* X, int32_t p, const std::vector<int32_t>& rows, size_t k) {
    prefetch_row(X, p, rows.data() + k, rows.data() + rows.size());
}

// The lines of X holding features [first, first + o) of the listed rows,
// asked for ahead of their use (into the second-level cache): the next run
// of gather_run_columns.
inline void prefetch_rows(const double* X, int32_t p, const int32_t* rows, size_t count, int32_t first, size_t o) {
    for (size_t k = 0; k < count; ++k) {
        const uintptr_t start = reinterpret_cast<uintptr_t>(X + static_cast<int64_t>(rows[k]) * p + first);
        const uintptr_t end = start + o * sizeof(double);
        for (uintptr_t line = start & ~uintptr_t{63}; line < end; line += 64) prefetch_line_l2(line);
    }
}

}  // namespace nimbrel
