// What the two tree builders share: the state a tree is grown with, the
// depth-first loop over pending nodes, the node preamble (stop rules and the
// clamped Newton value) and the division of a node's rows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "binning/bins.h"
#include "base/numeric.h"
#include "base/scratch_vector.h"
#include "parallel/parallel.h"
#include "params/params.h"
#include "tree/node.h"
#include "learner/candidates.h"
#include "learner/row_derivatives.h"
#include "learner/workspace.h"

namespace nimbrel {

// Everything a builder reads and writes while growing the trees of one
// training call.
struct GrowContext {
    const Params& params;
    int32_t hist_bins;                      // histogram resolution of the threshold searches
    const double* X;                        // training matrix, row-major
    int32_t p;                              // its column count
    const Bins& bins;                       // bins of X (histogram builder)
    const std::vector<double>& g;           // gradients: one per row, or n_classes per row
    const std::vector<double>& h;           // hessians, same layout
    bool multiclass;                        // one tree for all classes, a value per class in each leaf
    int32_t n_classes;
    std::mt19937& rng;
    std::vector<double>& gain_importance;
    std::vector<double>& coef_importance;
    std::vector<double>& pair_importance;
    Directions& directions;                 // the model's direction list (lineage builder)
    std::vector<Workspace>& workspaces;     // per-thread scratch, kept across nodes and trees
    FeatureTotals root_totals = {};         // screening's first pass over every row, the same each round
};

// A node waiting to be grown.
struct NodeTask {
    std::vector<int32_t> rows;              // training rows reaching the node, in their order
    int32_t depth = 0;
    double lo = -std::numeric_limits<double>::infinity();   // bounds of the node's value
    double hi = std::numeric_limits<double>::infinity();
    Directions lineage;                     // ancestor directions (lineage builder)
    int32_t parent = -1;                    // index of the parent node, -1 for the root
    bool is_left = false;                   // whether the node is its parent's left child
    bool has_totals = false;                // G and H below hold the node's derivative sums
    double G = 0.0, H = 0.0;                // sums of g and h over rows, each from +0.0 in list order
    // The histogram builder's place for the node's columns of its
    // candidates in workspace 0: candidate j's values in list order from
    // columns + j * column_stride; null when the node has none. With
    // columns_ready they are there already, its parent's divided with the
    // rows; otherwise the node copies them there from X.
    double* columns = nullptr;
    size_t column_stride = 0;
    bool columns_ready = false;
};

// Grows one tree from the root rows, depth first with an explicit stack, so
// a tree's depth is bounded by memory rather than by the call stack. Nodes
// are appended and visited in pre-order (a node, its whole left subtree, then
// its whole right subtree), which is also the order of their random draws.
// split(nodes, index, task, left, right) decides the node just appended at
// `index`, the children's depth and parent already set; when it makes the
// node internal it fills the rows (which may take over the task's own list),
// bounds and lineage of the two children and returns true; otherwise the
// task keeps its rows. With `leaf_of_row`, every
// row given gets the index of the leaf it ends in (the leaf the routing rule
// sends it to, since the builders divide rows by that rule).
template <class Split>
void grow_tree(Tree& nodes, std::vector<int32_t> rows, Split&& split, std::vector<int32_t>* leaf_of_row) {
    std::vector<NodeTask> pending(1);
    pending.back().rows = std::move(rows);
    while (!pending.empty()) {
        NodeTask task = std::move(pending.back());
        pending.pop_back();
        const int32_t index = static_cast<int32_t>(nodes.size());
        nodes.emplace_back();
        if (task.parent >= 0) (task.is_left ? nodes[task.parent].left : nodes[task.parent].right) = index;
        NodeTask left, right;
        for (NodeTask* child : {&left, &right}) {
            child->depth = task.depth + 1;
            child->parent = index;
            child->is_left = child == &left;
        }
        if (!split(nodes, index, task, left, right)) {
            if (leaf_of_row)
                for (int32_t r : task.rows) (*leaf_of_row)[static_cast<size_t>(r)] = index;
            continue;
        }
        task = NodeTask();  // the parent's rows are no longer needed
        pending.push_back(std::move(right));
        pending.push_back(std::move(left));
    }
}

// A node stays a leaf at the depth limit or with fewer rows than min_samples.
inline bool stops_at(const Params& params, const NodeTask& task) {
    return task.depth >= params.max_depth || static_cast<int64_t>(task.rows.size()) < params.min_samples;
}

// Sums of g and h over the rows, in row order.
inline void row_totals(const std::vector<double>& g, const std::vector<double>& h, const std::vector<int32_t>& rows,
                       double& G, double& H) {
    double sg = 0.0, sh = 0.0;
    for (int32_t r : rows) {
        sg += g[r];
        sh += h[r];
    }
    G = sg;
    H = sh;
}

// True when rows is 0, 1, ..., n_total - 1: every training row, in order.
inline bool holds_every_row(const std::vector<int32_t>& rows, size_t n_total) {
    if (rows.size() != n_total) return false;
    for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k] != static_cast<int32_t>(k)) return false;
    return true;
}

// A node's derivatives in row-list order: the training vectors themselves at
// a node holding every training row in order (the root without row
// sampling), otherwise read through the node's row list.
inline RowDerivatives node_derivatives(const std::vector<double>& g, const std::vector<double>& h,
                                       const std::vector<int32_t>& rows) {
    return {g.data(), h.data(), holds_every_row(rows, g.size()) ? nullptr : rows.data(), rows.size()};
}

// The searches read a node's derivatives in every pass over its rows:
// through the row list, or a block at a time gathered through it. A copy in
// list order serves every pass with one gather, and reads whole cache lines
// where a sparse row list touches a line per row; it is kept when the node
// caches the columns of half the features or fewer, beside which it is
// small; d then reads own_g and own_h.
inline void copy_derivatives(int32_t p, size_t screened, RowDerivatives& d, ScratchVector<double>& own_g,
                             ScratchVector<double>& own_h) {
    if (!d.rows || 2 * screened > static_cast<size_t>(p)) return;
    own_g.resize(d.n);
    own_h.resize(d.n);
    double* g = own_g.data();
    double* h = own_h.data();
    const int64_t n = static_cast<int64_t>(d.n);
    // Chunks of the list go to whichever thread is free: the reads through
    // the list wait on memory, at paces that differ between the threads.
    constexpr int64_t kChunk = 8192;
    parallel::for_chunks(n, kChunk, parallel::team_size(n > parallel::kGradientRows),
                         [&](int64_t begin, int64_t end, int) {
                             d.gather(static_cast<size_t>(begin), static_cast<size_t>(end - begin), g + begin,
                                      h + begin);
                         });
    d = RowDerivatives{g, h, nullptr, d.n};
}

// Newton value -G / (H + lambda) clamped into the node's bounds.
inline double node_value(double G, double H, double lambda, const NodeTask& task) {
    return clamp_value(-G / (H + lambda), task.lo, task.hi);
}

// Sums of g and h over the rows, from +0.0 in list order: the totals a task
// carries when its parent took them, otherwise a pass over the rows.
inline void task_totals(const std::vector<double>& g, const std::vector<double>& h, const NodeTask& task, double& G,
                        double& H) {
    if (task.has_totals) {
        G = task.G;
        H = task.H;
        return;
    }
    row_totals(g, h, task.rows, G, H);
}

// The sums of g and h of the rows going to each side of a split, in list
// order: each row adds its values to its side's sums and +0.0 to the other
// side's.
class SideSums {
public:
    void add(bool right, double g, double h) {
#if defined(__SSE2__)
        const __m128d gh = _mm_set_pd(h, g);
        const __m128d to_right = _mm_castsi128_pd(_mm_set1_epi64x(-static_cast<int64_t>(right)));
        right_ = _mm_add_pd(right_, _mm_and_pd(to_right, gh));
        left_ = _mm_add_pd(left_, _mm_andnot_pd(to_right, gh));
#else
        gr_ += right ? g : 0.0;
        hr_ += right ? h : 0.0;
        gl_ += right ? 0.0 : g;
        hl_ += right ? 0.0 : h;
#endif
    }
    // Gives the children their sums (NodeTask::G, H).
    void give(NodeTask& left, NodeTask& right) const {
#if defined(__SSE2__)
        alignas(16) double l[2], r[2];
        _mm_store_pd(l, left_);
        _mm_store_pd(r, right_);
        left.G = l[0];
        left.H = l[1];
        right.G = r[0];
        right.H = r[1];
#else
        left.G = gl_;
        left.H = hl_;
        right.G = gr_;
        right.H = hr_;
#endif
        left.has_totals = right.has_totals = true;
    }

private:
#if defined(__SSE2__)
    __m128d left_ = _mm_setzero_pd(), right_ = _mm_setzero_pd();
#else
    double gl_ = 0.0, hl_ = 0.0, gr_ = 0.0, hr_ = 0.0;
#endif
};

// Divides a node's rows, keeping their order, by their sides: sides[k] = 1
// when the row at position k of the list goes right (n_right of them). With
// d (the node's derivatives), also gives each child the sums of its
// derivatives (NodeTask::G, H). False, with `rows` unchanged and no child
// given rows, when every row goes to one side.
//
// The larger side keeps the node's list: its rows move to the front, each
// written at or before the position it is read from, and the list is cut to
// them. Only the smaller side gets a list of its own, so the node's list is
// never held beside a copy of its larger part. A list kept this way keeps
// the node's capacity; at most half of it is then unused.
//
// One pass over the list gives the children both their sums and their
// lists. The sums run over each child's rows in list order, each row adding
// its values to its side's sums and +0.0 to the other side's (a running sum
// from +0.0 is never -0.0, so adding +0.0 changes nothing); every row is
// written to both lists and only its own side's position moves on (the
// smaller side's list has one slot past its end for the rows written after
// its last). No branch depends on a row's side, and the partition's loads
// and stores fill the time the sums' additions wait on each other. Runs on
// the calling thread: on several threads (the sides by chunks, then the sums
// and the partition) the division measured slower, up to two million rows.
inline bool divide_by_sides(std::vector<int32_t>& rows, const uint8_t* sides, size_t n_right, NodeTask& left,
                            NodeTask& right, const RowDerivatives* d = nullptr) {
    const size_t n = rows.size();
    if (n_right == 0 || n_right == n) return false;
    const size_t n_left = n - n_right;
    const bool left_keeps = n_left >= n_right;
    const uint8_t own = left_keeps ? 1 : 0;  // the side that gets a list of its own
    std::vector<int32_t>& own_rows = (left_keeps ? right : left).rows;
    const size_t own_count = left_keeps ? n_right : n_left;
    own_rows = std::vector<int32_t>(own_count + 1);
    int32_t* list = rows.data();
    int32_t* out = own_rows.data();
    size_t w = 0, kept = 0;
    // Row position k, read before anything is written at k or beyond.
    auto place = [&](size_t k) {
        const int32_t r = list[k];
        out[w] = r;
        list[kept] = r;
        w += static_cast<size_t>(sides[k] == own);
        kept = k + 1 - w;  // every row read so far is on one side or the other
    };
    if (!d) {
        for (size_t k = 0; k < n; ++k) place(k);
    } else {
        SideSums sums;
        const double* g = d->g;
        const double* h = d->h;
        if (const int32_t* at = d->rows) {
            for (size_t k = 0; k < n; ++k) {
                const size_t i = static_cast<size_t>(at[k]);  // at may be the list itself: read first
                sums.add(sides[k] != 0, g[i], h[i]);
                place(k);
            }
        } else {
            for (size_t k = 0; k < n; ++k) {
                sums.add(sides[k] != 0, g[k], h[k]);
                place(k);
            }
        }
        sums.give(left, right);
    }
    own_rows.resize(own_count);
    rows.resize(kept);
    (left_keeps ? left : right).rows = std::move(rows);
    return true;
}

}  // namespace nimbrel
