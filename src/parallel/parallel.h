// The one way the library runs a loop on several threads.
//
// Every parallel loop splits its items into contiguous blocks, one per
// thread, and falls back to the calling thread below a fixed problem size.
// The blocks are equal (block_of), or sized by weights the caller gives
// (weighted_blocks: the pair searches weigh the threads by their recent
// pace). Loops whose items only write outputs of their own may instead hand
// out fixed chunks of items to whichever thread is free (for_chunks).
// Results never depend on the number of threads or on the sizes of the
// blocks: a block's items are independent, and per-thread results are merged
// in thread order, which is item order, after the join, never in the order
// the threads finish. An exception thrown inside a block or chunk (an
// allocation failure, say) is caught on its thread and rethrown on the
// calling thread once all threads have joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrel::parallel {

// Problem sizes at or below which a loop runs on the calling thread.
constexpr int64_t kScoreRows = 2000;       // rows: raw-score updates, prediction, explanations
constexpr int64_t kClassRowUnits = 4000;   // rows x classes: multiclass gradients, weights, probabilities
constexpr int64_t kGradientRows = 8000;    // rows: single-output gradients and weight scaling
constexpr int64_t kPairWork = 30000;       // rows x features (column moments) or rows x pairs (pair search)

// Threads a parallel loop may use: the OpenMP runtime's maximum, or 1 in a
// child process forked after the module was loaded. The runtime's thread pool
// does not survive fork, and a child that tried to use it would wait forever;
// running on one thread gives the same results.
int max_threads();

// Team size of a loop whose size rule says `parallel`.
inline int team_size(bool parallel) { return parallel ? max_threads() : 1; }

// Items [begin, end) of thread t among T over n items: each thread gets
// n / T items and the first n % T threads one more.
inline void block_of(int64_t n, int t, int T, int64_t& begin, int64_t& end) {
    const int64_t q = n / T, r = n % T;
    begin = t < r ? t * (q + 1) : r + t * q;
    end = begin + (t < r ? q + 1 : q);
}

// Bounds of blocks of [0, n) sized in proportion to `weights`, one per
// thread: thread t's block is [bounds[t], bounds[t + 1]). Equal blocks (as
// block_of cuts them) when some weight is not positive and finite.
std::vector<int64_t> weighted_blocks(int64_t n, const std::vector<double>& weights);

namespace detail {
using BlockFn = void (*)(void* body, int64_t begin, int64_t end, int thread);
// Runs fn on a team of up to `threads` threads over the blocks of [0, n):
// with `bounds` (threads + 1 entries), thread t's block is [bounds[t],
// bounds[t + 1]); without, or when the team comes out smaller, block_of's.
void run_team(int64_t n, int threads, BlockFn fn, void* body, const int64_t* bounds = nullptr);

// Runs fn over the chunks [c * chunk, min(n, (c + 1) * chunk)) of [0, n)
// on a team of up to `threads` threads, each thread taking the next chunk
// not yet taken whenever it is free.
void run_chunks(int64_t n, int64_t chunk, int threads, BlockFn fn, void* body);

// body(0, n, 0) on the calling thread for one thread or at most one item,
// else run_team over the blocks (bounds as there).
template <class Body>
void run_blocks(int64_t n, int threads, Body& body, const int64_t* bounds) {
    if (threads <= 1 || n <= 1) {
        body(int64_t{0}, n, 0);
        return;
    }
    using B = std::remove_reference_t<Body>;
    run_team(
        n, threads,
        [](void* b, int64_t begin, int64_t end, int t) { (*static_cast<B*>(b))(begin, end, t); },
        const_cast<void*>(static_cast<const void*>(&body)), bounds);
}
}  // namespace detail

// Runs body(begin, end, thread) over the blocks of [0, n) on `threads`
// threads (see team_size); with one thread, body(0, n, 0) runs on the
// calling thread without starting a team. The team may come out smaller than
// asked; thread numbers are then below the team's size.
template <class Body>
void for_blocks(int64_t n, int threads, Body&& body) {
    detail::run_blocks(n, threads, body, nullptr);
}

// Runs body(begin, end, thread) over chunks of `chunk` items of [0, n) (the
// last one shorter), each chunk on whichever thread of the team is free
// first, so that a thread the machine slows down takes fewer of them. Only
// for items that write nothing another item reads or writes: which thread
// runs which chunk is then unknown and changes no result. With one thread,
// or at most one chunk, body(0, n, 0) runs on the calling thread.
template <class Body>
void for_chunks(int64_t n, int64_t chunk, int threads, Body&& body) {
    if (threads <= 1 || n <= chunk) {
        body(int64_t{0}, n, 0);
        return;
    }
    using B = std::remove_reference_t<Body>;
    detail::run_chunks(
        n, chunk, threads,
        [](void* b, int64_t begin, int64_t end, int t) { (*static_cast<B*>(b))(begin, end, t); },
        const_cast<void*>(static_cast<const void*>(&body)));
}

// Runs row(i) for every i in [0, n), on the team of `threads` threads.
template <class Row>
void for_rows(int64_t n, int threads, Row&& row) {
    for_blocks(n, threads, [&row](int64_t begin, int64_t end, int) {
        for (int64_t i = begin; i < end; ++i) row(i);
    });
}

// for_blocks over the blocks that `bounds` gives (weighted_blocks, one block
// per thread): threads = bounds.size() - 1.
template <class Body>
void for_blocks_at(const std::vector<int64_t>& bounds, Body&& body) {
    detail::run_blocks(bounds.back(), static_cast<int>(bounds.size()) - 1, body, bounds.data());
}

// Ordered reduction over the blocks that `bounds` gives (see for_blocks_at):
// each thread computes block(begin, end, thread) -> R for its block; the
// parts are then folded into `init` with merge(acc, part) in thread order,
// which is block order, on the calling thread. Threads that got no part
// leave `init` in their slot, so merge(acc, init) must leave acc unchanged.
template <class R, class Block, class Merge>
R reduce_blocks_at(const std::vector<int64_t>& bounds, R init, Block&& block, Merge&& merge) {
    const int threads = static_cast<int>(bounds.size()) - 1;
    std::vector<R> parts(static_cast<size_t>(threads > 1 ? threads : 1), init);
    for_blocks_at(bounds,
                  [&](int64_t begin, int64_t end, int t) { parts[static_cast<size_t>(t)] = block(begin, end, t); });
    R acc = std::move(init);
    for (const R& part : parts) merge(acc, part);
    return acc;
}

}  // namespace nimbrel::parallel
