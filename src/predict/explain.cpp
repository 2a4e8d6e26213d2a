// Per-feature attribution of tree outputs along each row's path, and the
// normalised importance accumulators.
#include <algorithm>
#include <vector>

#include "model/booster.h"
#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// Attributions of one row: out has p columns, all zero on entry.
void explain_row(const Booster& b, const double* x, double* out, int64_t cap,
                 std::vector<int32_t>& rec_f, std::vector<double>& rec_w) {
    const double lr = b.params.learning_rate;
    for (const Tree& tree : b.trees) {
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
            i = goes_right(nd, x, b.directions) ? nd.right : nd.left;
        }
        if (total > 0.0 && count > 0) {
            const double scaled = tree[i].value * lr;
            for (int64_t r = 0; r < count; ++r) out[rec_f[r]] += (rec_w[r] * scaled) / total;
        }
    }
}

std::vector<double> normalised(const std::vector<double>& a) {
    double s = 0.0;
    for (double v : a) s += v;
    std::vector<double> out(a.size(), 0.0);
    if (s > 0.0)
        for (size_t j = 0; j < a.size(); ++j) out[j] = a[j] / s;
    return out;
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

void Booster::explain(const double* X, int32_t n, int32_t p, double* out) const {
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
        for (int64_t i = begin; i < end; ++i) explain_row(*this, X + i * p, out + i * p, cap, rec_f, rec_w);
    });
}

std::vector<double> Booster::feature_importances() const { return normalised(gain_importance); }

std::vector<double> Booster::coefficient_importances() const { return normalised(coef_importance); }

std::vector<double> Booster::interaction_importances() const {
    const size_t nf = n_features > 0 ? static_cast<size_t>(n_features) : 0;
    std::vector<double> out(nf * nf, 0.0);
    double s = 0.0;
    for (double v : pair_importance) s += v;
    if (s > 0.0) {
        // A loaded model may carry fewer entries than n_features squared; the
        // missing cells stay zero.
        const size_t m = std::min(out.size(), pair_importance.size());
        for (size_t j = 0; j < m; ++j) out[j] = pair_importance[j] / s;
    }
    return out;
}

}  // namespace nimbrel
