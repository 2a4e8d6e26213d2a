#include "parallel/parallel.h"

#include <omp.h>
#include <unistd.h>

#include <algorithm>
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

namespace detail {

void run_team(int64_t n, int threads, BlockFn fn, void* body) {
    std::vector<std::exception_ptr> errors(static_cast<size_t>(threads));
#pragma omp parallel num_threads(threads)
    {
        const int t = omp_get_thread_num();
        int64_t begin, end;
        block_of(n, t, omp_get_num_threads(), begin, end);
        try {
            fn(body, begin, end, t);
        } catch (...) {
            errors[static_cast<size_t>(t)] = std::current_exception();
        }
    }
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace detail

}  // namespace nimbrel::parallel
