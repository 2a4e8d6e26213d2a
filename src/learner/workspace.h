// Reusable per-thread scratch of the tree builders and split searches.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "parallel/parallel.h"

#include "learner/row_derivatives.h"

namespace nimbrel {

struct alignas(64) Workspace {  // aligned: neighbouring threads' workspaces never share a cache line
    std::vector<double> hist;        // histograms of projections: gradient and hessian sums, side by side per bin
    std::vector<int32_t> bin_index;  // histogram bin of every row of a projection
    std::vector<double> col_values;  // node feature values, one column of n rows per feature searched;
                                     // screening's copy of the candidates (CandidateCopy) in their place
                                     // (histogram builder, where the copies of the node's descendants are
                                     // parts of it, divided with their rows) or behind them (lineage builder)
    std::vector<double> bin_g;       // per-bin gradient sums of the single-feature search
    std::vector<double> bin_h;       // per-bin hessian sums of the single-feature search
    std::vector<int32_t> occupied;   // bins with positive hessian, ascending
    std::vector<float> run_bounds;   // the cached columns' run bounds, lower then upper, column after column
    std::vector<double> lineage_values;  // lineage projections of the block a lineage sweep is on
    std::vector<double> quad_columns;    // four columns of a pair sweep's block, side by side
    DerivativeBlock block;           // the node's derivatives of the block a pair sweep is on
    double pace = 0.0;               // pair-rows per second of this thread's recent shares of pair searches
};

// Buffers keep their blocks when the list of workspaces grows (moving, not
// copying them), so a pointer into workspace 0 taken before a search that
// adds workspaces stays valid through it.
static_assert(std::is_nothrow_move_constructible_v<Workspace>);

// Shares of a pair search by each thread's pace: a shared machine can run one
// thread slower than another for a while, and equal shares would leave the
// faster one waiting at the join. The split only decides which thread
// searches which pairs; every pair gives the same result on any thread, and
// the parts are merged in list order, so no result depends on it.
inline std::vector<int64_t> pair_shares(int64_t pairs, int threads, const std::vector<Workspace>& workspaces) {
    std::vector<double> paces(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) paces[static_cast<size_t>(t)] = workspaces[static_cast<size_t>(t)].pace;
    return parallel::weighted_blocks(pairs, paces);
}

// Runs search() for a thread's share of `units` pair-rows and updates the
// thread's pace (half the last pace, half this share's). Only searches
// running on several threads are timed, so all paces come from shares made
// side by side.
template <class Search>
auto timed_share(Workspace& ws, bool parallel_search, double units, Search&& search) {
    const auto start = std::chrono::steady_clock::now();
    auto result = search();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (parallel_search && seconds > 0.0 && units > 0.0) {
        const double pace = units / seconds;
        ws.pace = ws.pace > 0.0 ? 0.5 * (ws.pace + pace) : pace;
    }
    return result;
}

// Makes a scratch buffer hold at least n elements for new contents; what it
// holds is left unspecified. A buffer that must grow releases its old block
// before taking the new one: growing in place would copy the old contents
// into the new block while both are held, the peak of memory being their
// sum. Its size never comes down, so a later, larger node within the same
// block writes nothing (vector::resize would zero every element it adds).
template <class T>
void resize_scratch(std::vector<T>& v, size_t n) {
    if (v.size() >= n) return;
    if (v.capacity() < n) std::vector<T>().swap(v);
    v.resize(n);
}

// Per-feature view of a node's rows; points into workspace 0 and owns nothing.
struct FCache {
    int32_t feature = -1;
    const double* x = nullptr;
    // Bounds of the column's runs of rows (gather_run_columns,
    // column_kernels.h) when the cache has them, in workspace 0 as well: lo[j]
    // and hi[j] for the rows from j * kBoundRows.
    const float* lo = nullptr;
    const float* hi = nullptr;
};

}  // namespace nimbrel
