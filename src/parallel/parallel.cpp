/*
 * Cuts item ranges into blocks or chunks and runs a callback over them on an OpenMP team. Bounds
 * from weighted_blocks can be passed to run_team, while run_chunks hands out work through a shared
 * atomic counter. Both runners keep one exception slot per thread, because an exception may not
 * leave an OpenMP region, and rethrow after the join.
 */
#include "parallel/parallel.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <vector>

namespace nimbrel::parallel {

namespace {

// Process that loaded the module; fixed at load time.
const pid_t kLoadingProcess = getpid();

}  // namespace

int max_threads() {
    if (getpid() != kLoadingProcess) return 1;
    return std::max(1, omp_get_max_threads());
}

std::vector<int64_t> weighted_blocks(int64_t n, const std::vector<double>& weights) {
    const int T = static_cast<int>(weights.size());
    std::vector<int64_t> bounds(static_cast<size_t>(T) + 1, 0);
    double total = 0.0;
    bool usable = T > 0;
    for (double w : weights) {
        usable = usable && w > 0.0 && std::isfinite(w);
        total += w;
    }
    usable = usable && std::isfinite(total);
    double before = 0.0;
    for (int t = 0; t < T; ++t) {
        int64_t begin, end;
        block_of(n, t, T, begin, end);
        if (usable) {
            before += weights[static_cast<size_t>(t)];
            // For n = 10 and weights 1 and 3, the first end is llround(2.5) = 3, giving bounds 0,
            // 3, 10. The last end is n itself, so rounding can drop no item.
            end = t + 1 == T ? n : std::llround(static_cast<double>(n) * (before / total));
            end = std::clamp<int64_t>(end, bounds[static_cast<size_t>(t)], n);
        }
        bounds[static_cast<size_t>(t) + 1] = end;
    }
    return bounds;
}

namespace detail {

void run_team(int64_t n, int threads, BlockFn fn, void* body, const int64_t* bounds) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        int64_t begin, end;
        // With fewer threads than bounds were cut for, the last blocks would have no thread to run
        // them, so the range is cut again for the actual team.
        if (bounds && omp_get_num_threads() == threads) {
            begin = bounds[t];
            end = bounds[t + 1];
        } else {
            block_of(n, t, omp_get_num_threads(), begin, end);
        }
        try {
            fn(body, begin, end, t);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    }
    // The lowest-numbered failing thread decides which exception the caller sees.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

void run_chunks(int64_t n, int64_t chunk, int threads, BlockFn fn, void* body) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
    std::atomic<int64_t> next{0};
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        try {
            // fetch_add returns the old value, so no two threads get the same begin. With n = 10
            // and chunk = 4 the blocks are [0, 4), [4, 8) and [8, 10).
            for (int64_t begin = next.fetch_add(chunk); begin < n; begin = next.fetch_add(chunk))
                fn(body, begin, std::min(n, begin + chunk), t);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace detail

}  // namespace nimbrel::parallel
