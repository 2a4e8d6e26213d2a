// A node's derivatives in the order of its row list, read where they lie
// instead of copied into arrays as long as the node, and the row blocks the
// searches sweep them in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nimbrel {

// The pair searches sweep a node's rows in blocks of this many rows, every
// pair of a thread taking its turn on a block before the next block comes:
// the block's columns are read from memory once for all pairs. Each pair
// carries its running sums, extrema and histogram from block to block, so
// every sum still runs over the rows in order.
constexpr size_t kBlockRows = 2048;

// Runs fn(begin, length) over the row blocks of [0, n), in order.
template <class Fn>
void for_row_blocks(size_t n, Fn&& fn) {
    for (size_t begin = 0; begin < n; begin += kBlockRows) fn(begin, std::min(kBlockRows, n - begin));
}

// Derivatives of the rows of a node's list, position k holding
// (g[rows[k]], h[rows[k]]); without `rows`, g and h are already in list
// order (the training vectors at a node holding every row in order, or
// values made for the node itself).
struct RowDerivatives {
    const double* g = nullptr;
    const double* h = nullptr;
    const int32_t* rows = nullptr;
    size_t n = 0;

    double g_at(size_t k) const { return rows ? g[rows[k]] : g[k]; }
    double h_at(size_t k) const { return rows ? h[rows[k]] : h[k]; }

    // Copies positions [r0, r0 + len) through the row list (which must be
    // given) into to_g[0, len) and to_h[0, len).
    void gather(size_t r0, size_t len, double* to_g, double* to_h) const {
        const int32_t* at = rows + r0;
        for (size_t k = 0; k < len; ++k) {
            to_g[k] = g[at[k]];
            to_h[k] = h[at[k]];
        }
    }
};

// One block of a node's derivatives in list order, in one of two forms.
// After load, gs and hs point into the node's vectors when they are in list
// order, otherwise at the block's copies. After load_side_by_side, gh holds
// each row's gradient and hessian side by side, which the histogram scatter
// adds to a bin with one load. Both forms share the block's storage, so a
// load leaves the other form unusable. Kept by a thread for a whole sweep.
struct DerivativeBlock {
    const double* gs = nullptr;
    const double* hs = nullptr;
    const double* gh = nullptr;
    alignas(64) double values[2 * kBlockRows];

    // Positions [r0, r0 + len) of d, len at most kBlockRows.
    void load(const RowDerivatives& d, size_t r0, size_t len) {
        gh = nullptr;
        if (!d.rows) {
            gs = d.g + r0;
            hs = d.h + r0;
            return;
        }
        d.gather(r0, len, values, values + kBlockRows);
        gs = values;
        hs = values + kBlockRows;
    }

    // Positions [r0, r0 + len) of d side by side: (g, h) of position r0 + k
    // at gh[2 k] and gh[2 k + 1]; len at most kBlockRows.
    void load_side_by_side(const RowDerivatives& d, size_t r0, size_t len) {
        gs = hs = nullptr;
        gh = values;
        if (!d.rows) {
            for (size_t k = 0; k < len; ++k) {
                values[2 * k] = d.g[r0 + k];
                values[2 * k + 1] = d.h[r0 + k];
            }
            return;
        }
        const int32_t* at = d.rows + r0;
        for (size_t k = 0; k < len; ++k) {
            values[2 * k] = d.g[at[k]];
            values[2 * k + 1] = d.h[at[k]];
        }
    }
};

}  // namespace nimbrel
