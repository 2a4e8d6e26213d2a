// Test hooks for the parallel-loop helper (the blocks and chunks it hands
// out and what happens when one throws) and for the choice of row kernels.
#include <pybind11/stl.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings/arrays.h"
#include "bindings/internals.h"
#include "base/cpu_features.h"
#include "parallel/parallel.h"

namespace py = pybind11;

namespace nimbrel::internals {

void register_parallel(py::module_& m) {
    // Whether the row kernels run in their AVX2 forms in this process.
    m.def("avx2_kernels", [] { return avx2_kernels(); });

    // (begin, end, thread) of every block of [0, n) on a team of `threads`;
    // the block of thread `fail_thread` throws `failure` ("memory" for an
    // allocation failure, anything else for a runtime error) instead. With
    // `weights` (one per thread), the blocks are weighted_blocks'.
    m.def(
        "parallel_blocks",
        [](int64_t n, int threads, int fail_thread, const std::string& failure, const std::vector<double>& weights) {
            if (threads < 1) bindings::value_error("threads: expected at least 1");
            if (!weights.empty() && weights.size() != static_cast<size_t>(threads))
                bindings::value_error("weights: expected one weight per thread");
            std::vector<std::tuple<int64_t, int64_t, int>> blocks(static_cast<size_t>(threads));
            std::vector<char> ran(static_cast<size_t>(threads), 0);
            auto run = [&](auto&& body) {
                if (weights.empty())
                    parallel::for_blocks(n, threads, body);
                else
                    parallel::for_blocks_at(parallel::weighted_blocks(n, weights), body);
            };
            run([&](int64_t begin, int64_t end, int t) {
                if (t == fail_thread) {
                    if (failure == "memory") throw std::bad_alloc();
                    throw std::runtime_error("block " + std::to_string(t) + " failed");
                }
                blocks[static_cast<size_t>(t)] = {begin, end, t};
                ran[static_cast<size_t>(t)] = 1;
            });
            std::vector<std::tuple<int64_t, int64_t, int>> out;
            for (size_t t = 0; t < blocks.size(); ++t)
                if (ran[t]) out.push_back(blocks[t]);
            return out;
        },
        py::arg("n"), py::arg("threads"), py::arg("fail_thread") = -1, py::arg("failure") = "memory",
        py::arg("weights") = std::vector<double>());
    // (begin, end) of every chunk for_chunks hands out over [0, n), in item
    // order, and the number of threads that ran some; the chunk starting at
    // `fail_at` throws a runtime error instead.
    m.def(
        "parallel_chunks",
        [](int64_t n, int64_t chunk, int threads, int64_t fail_at) {
            if (threads < 1) bindings::value_error("threads: expected at least 1");
            if (chunk < 1) bindings::value_error("chunk: expected at least 1");
            std::vector<std::vector<std::pair<int64_t, int64_t>>> taken(static_cast<size_t>(threads));
            parallel::for_chunks(n, chunk, threads, [&](int64_t begin, int64_t end, int t) {
                if (begin == fail_at) throw std::runtime_error("chunk at " + std::to_string(begin) + " failed");
                taken[static_cast<size_t>(t)].emplace_back(begin, end);
            });
            std::vector<std::pair<int64_t, int64_t>> chunks;
            int used = 0;
            for (const auto& mine : taken) {
                used += mine.empty() ? 0 : 1;
                chunks.insert(chunks.end(), mine.begin(), mine.end());
            }
            std::sort(chunks.begin(), chunks.end());
            return std::make_pair(chunks, used);
        },
        py::arg("n"), py::arg("chunk"), py::arg("threads"), py::arg("fail_at") = -1);
    m.def("max_threads", &parallel::max_threads);
}

}  // namespace nimbrel::internals
