// Quads of the first moments sweep of a pair search: four pairs that share
// their first column and whose second columns are 4q to 4q + 3. The block
// lays those four columns side by side once for every first column that
// pairs with them, and each quad's sums go in one pass of a kernel that is
// vectorised across its four pairs. Masked pairs of two columns of one
// block of four, which no quad takes, go in that block's passes
// (add_masked_moments_block); the other pairs go in groups
// (add_block_moments does a block's whole sweep). Both the histogram
// builder's pair search and the lineage builder's sweep this way.
//
// A pair state has the positions a and b of its two columns, its sums m and
// the flag in_quad; masked(state) tells whether it sums its moments over
// the rows where both values are present (a column has a NaN) or needs only
// its cross moment m.S12.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "learner/row_derivatives.h"
#include "learner/row_kernels.h"

namespace nimbrel {

// Runs fn(first, count) over the runs of consecutive pairs in `states` that
// the predicate keeps, at most `group` pairs each.
template <class State, class Keep, class Fn>
void for_groups(std::vector<State>& states, int group, Keep&& keep, Fn&& fn) {
    for (size_t i = 0; i < states.size();) {
        if (!keep(states[i])) {
            ++i;
            continue;
        }
        size_t count = 1;
        while (count < static_cast<size_t>(group) && i + count < states.size() && keep(states[i + count])) ++count;
        fn(&states[i], static_cast<int>(count));
        i += count;
    }
}

// The masked pairs of a block of four columns, 4q to 4q + 3, that go in
// its passes: in add_masked_moments_block's order, null for the others.
template <class State>
struct MomentBlock {
    size_t first = 0;  // the block's first column, 4q
    std::array<State*, kBlockPairs> pairs{};
};

// `quads` points at the first of four consecutive states (a, 4q), ...,
// (a, 4q + 3) of one kind, ordered by q, and each of their states is marked
// in_quad; `blocks` holds the blocks of four columns (all among the
// `columns` positions) with masked pairs outside quads in their passes
// (gather_block_pairs); `rest` points at every other masked pair, in list
// order. Without `use_quads` there are neither quads nor blocks.
template <class State>
struct MomentQuads {
    std::vector<State*> quads;
    std::vector<MomentBlock<State>> blocks;
    std::vector<State*> rest;
};

// The place of the pair of columns (first + i, first + j), i < j < 4, in
// add_masked_moments_block's order.
constexpr int block_pair_index(size_t i, size_t j) {
    return i == 0 ? static_cast<int>(j) - 1 : i == 1 ? static_cast<int>(j) + 1 : 5;
}

// Moves the masked pairs outside quads that lie in one block of four
// columns into that block's passes where a pass pays for itself; the others
// stay in `rest`, which keeps its order. The first pass, with three or four
// of its four pairs, costs less than their share of the groups of four that
// `rest` goes in; the second, with two lanes of four unused, costs more than
// its two pairs' share of full groups, and is taken only when it spares the
// rest a group: when the rest would end in a group of one or two pairs.
template <class State>
void gather_block_pairs(MomentQuads<State>& mq, size_t columns) {
    std::vector<MomentBlock<State>> found(columns / 4);
    for (size_t q = 0; q < found.size(); ++q) found[q].first = 4 * q;
    auto place = [&found](const State* st) -> State** {
        const size_t a = static_cast<size_t>(st->a), b = static_cast<size_t>(st->b);
        if (a / 4 != b / 4 || a / 4 >= found.size()) return nullptr;
        return &found[a / 4].pairs[static_cast<size_t>(block_pair_index(a % 4, b % 4))];
    };
    for (State* st : mq.rest)
        if (State** at = place(st)) *at = st;
    size_t rest = mq.rest.size();
    for (MomentBlock<State>& blk : found) {
        const auto first_pass = std::count_if(blk.pairs.begin(), blk.pairs.begin() + 4, [](State* st) { return st; });
        if (first_pass < 3)
            std::fill(blk.pairs.begin(), blk.pairs.begin() + 4, nullptr);
        else
            rest -= static_cast<size_t>(first_pass);
    }
    for (MomentBlock<State>& blk : found) {
        const bool second_pass = blk.pairs[4] && blk.pairs[5] && (rest % 4 == 1 || rest % 4 == 2);
        if (second_pass)
            rest -= 2;
        else
            blk.pairs[4] = blk.pairs[5] = nullptr;
        if (std::any_of(blk.pairs.begin(), blk.pairs.end(), [](State* st) { return st; })) mq.blocks.push_back(blk);
    }
    std::vector<State*> left;
    for (State* st : mq.rest) {
        State** at = place(st);
        if (!at || *at != st) left.push_back(st);
    }
    mq.rest = std::move(left);
}

template <class State, class Masked>
MomentQuads<State> moment_quads(std::vector<State>& states, bool use_quads, size_t columns, Masked&& masked) {
    MomentQuads<State> mq;
    for (size_t i = 0; i < states.size();) {
        State* st = &states[i];
        bool quad = use_quads && st->b % 4 == 0 && i + 4 <= states.size();
        for (int j = 1; quad && j < 4; ++j)
            quad = masked(st[j]) == masked(*st) && st[j].a == st->a &&
                   st[j].b == st->b + static_cast<decltype(st->b)>(j);
        if (quad) {
            mq.quads.push_back(st);
            for (int j = 0; j < 4; ++j) st[j].in_quad = true;
            i += 4;
        } else {
            if (masked(*st)) mq.rest.push_back(st);
            ++i;
        }
    }
    std::stable_sort(mq.quads.begin(), mq.quads.end(), [](const State* x, const State* y) { return x->b < y->b; });
    if (use_quads) gather_block_pairs(mq, columns);
    return mq;
}

// The moments of the quads over a block of len rows, column(i) the block's
// values of the column at position i: each run of quads reading the same
// second columns lays them side by side once, in `interleaved` (room for
// 4 * kBlockRows values); cross-moment quads of one run go several per pass.
template <class State, class Column, class Masked>
void add_quad_moments(const std::vector<State*>& quads, Column&& column, size_t len, const DerivativeBlock& block,
                      double* interleaved, Masked&& masked) {
    for (size_t i = 0; i < quads.size();) {
        State* q = quads[i];
        if (i == 0 || q->b != quads[i - 1]->b) {
            const double* x[4] = {column(q->b), column(q->b + 1), column(q->b + 2), column(q->b + 3)};
            interleave_columns4(x, len, interleaved);
        }
        if (masked(*q)) {
            PairMoments* acc[4] = {&q[0].m, &q[1].m, &q[2].m, &q[3].m};
            add_masked_moments_quad(column(q->a), interleaved, block.gs, block.hs, len, acc);
            ++i;
            continue;
        }
        int count = 1;
        while (count < kCrossQuads && i + static_cast<size_t>(count) < quads.size() &&
               !masked(*quads[i + static_cast<size_t>(count)]) && quads[i + static_cast<size_t>(count)]->b == q->b)
            ++count;
        double sums[kCrossQuads][4];
        double* acc[kCrossQuads];
        const double* x1[kCrossQuads];
        for (int c = 0; c < count; ++c) {
            const State* quad = quads[i + static_cast<size_t>(c)];
            for (int j = 0; j < 4; ++j) sums[c][j] = quad[j].m.S12;
            acc[c] = sums[c];
            x1[c] = column(quad->a);
        }
        add_cross_moments_quads(x1, interleaved, block.hs, len, count, acc);
        for (int c = 0; c < count; ++c) {
            State* quad = quads[i + static_cast<size_t>(c)];
            for (int j = 0; j < 4; ++j) quad[j].m.S12 = sums[c][j];
        }
        i += static_cast<size_t>(count);
    }
}

// The first sweep's moments of every state over a block of len rows,
// column(i) the block's values of the column at position i: the quads
// (add_quad_moments), the blocks' pairs, then the other masked pairs
// kMaskedGroup at a time, then the other cross-moment pairs in runs of
// consecutive ones (for_groups), each pair's sums exactly as on its own.
template <class State, class Column, class Masked>
void add_block_moments(std::vector<State>& states, const MomentQuads<State>& mq, Column&& column, size_t len,
                       const DerivativeBlock& block, double* interleaved, Masked&& masked) {
    add_quad_moments(mq.quads, column, len, block, interleaved, masked);
    for (const MomentBlock<State>& blk : mq.blocks) {
        const double* x[4];
        for (size_t j = 0; j < 4; ++j) x[j] = column(static_cast<decltype(State::a)>(blk.first + j));
        PairMoments* acc[kBlockPairs];
        for (int i = 0; i < kBlockPairs; ++i) acc[i] = blk.pairs[i] ? &blk.pairs[i]->m : nullptr;
        add_masked_moments_block(x, block.gs, block.hs, len, acc);
    }
    for (size_t i = 0; i < mq.rest.size(); i += kMaskedGroup) {
        const int count = static_cast<int>(std::min<size_t>(kMaskedGroup, mq.rest.size() - i));
        add_masked_moments_of(mq.rest.data() + i, count, column, len, block.gs, block.hs);
    }
    auto cross_alone = [&masked](const State& st) { return !masked(st) && !st.in_quad; };
    for_groups(states, kCrossGroup, cross_alone,
               [&](State* g, int count) { add_cross_moments_of(g, count, column, len, block.hs); });
}

}  // namespace nimbrel
