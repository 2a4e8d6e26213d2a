#include "predict/explain.h"

#include <algorithm>
#include <cmath>

#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// Attributions of one row: out has p columns, all zero on entry.
void explain_row(const std::vector<Tree>& trees, const Directions& directions, double lr, const double* x,
                 double* out, int64_t cap, std::vector<int32_t>& rec_f, std::vector<double>& rec_w) {
    for (const Tree& tree : trees) {
        if (tree[0].is_leaf) continue;
        int64_t count = 0;
        double total = 0.0;
        // Holds (feature, weight) while fewer than cap records are held.
        auto record = [&](int32_t feature, double weight) {
            if (count >= cap) return;
            rec_f[count] = feature;
            rec_w[count] = weight;
            ++count;
            total += weight;
        };
        int32_t i = 0;
        while (!tree[i].is_leaf) {
            const Node& nd = tree[i];
            // Direction splits and splits decided by a missing value record nothing.
            if (nd.dir_index < 0) {
                if (nd.kind == 1) {
                    if (!std::isnan(x[nd.feature])) record(nd.feature, nd.gain);
                } else if (!std::isnan(x[nd.feature]) && !std::isnan(x[nd.feature2])) {
                    record(nd.feature, std::fabs(nd.weight) * nd.gain);
                    record(nd.feature2, std::fabs(nd.weight2) * nd.gain);
                }
            }
            i = goes_right(nd, x, directions) ? nd.right : nd.left;
        }
        if (total > 0.0 && count > 0) {
            const double scaled = tree[i].value * lr;
            for (int64_t r = 0; r < count; ++r) out[rec_f[r]] += (rec_w[r] * scaled) / total;
        }
    }
}

// Largest number of internal nodes on a root-to-leaf path of the tree.
// Children always come after their parent in a tree's node array, so one
// forward pass sees every parent's depth before its children's.
int64_t internal_depth(const Tree& tree, std::vector<int64_t>& depth) {
    depth.assign(tree.size(), 0);
    int64_t deepest = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
        const Node& nd = tree[i];
        if (nd.is_leaf) continue;
        const int64_t below = depth[i] + 1;
        deepest = std::max(deepest, below);
        depth[static_cast<size_t>(nd.left)] = below;
        depth[static_cast<size_t>(nd.right)] = below;
    }
    return deepest;
}

}  // namespace

void explain(const std::vector<Tree>& trees, const Directions& directions, double learning_rate, const double* X,
             int32_t n, int32_t p, double* out) {
    for (int64_t i = 0; i < static_cast<int64_t>(n) * p; ++i) out[i] = 0.0;
    // Record capacity per tree: a path records at most two entries per
    // internal node, so twice the depth of the deepest tree holds every
    // record of every path. It depends on the trees alone, so a model
    // explains the same whichever object loaded it.
    int64_t deepest = 0;
    std::vector<int64_t> depth;
    for (const Tree& tree : trees) deepest = std::max(deepest, internal_depth(tree, depth));
    const int64_t cap = 2 * deepest;
    parallel::for_blocks(n, parallel::team_size(n > parallel::kScoreRows), [&](int64_t begin, int64_t end, int) {
        std::vector<int32_t> rec_f(static_cast<size_t>(cap));
        std::vector<double> rec_w(static_cast<size_t>(cap));
        for (int64_t i = begin; i < end; ++i)
            explain_row(trees, directions, learning_rate, X + i * p, out + i * p, cap, rec_f, rec_w);
    });
}

}  // namespace nimbrel
