#include "learner/lineage_builder.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "learner/candidates.h"
#include "learner/lineage_search.h"
#include "learner/node_columns.h"
#include "learner/row_sides.h"
#include "learner/workspace.h"

namespace nimbrel {

namespace {

// Decides one node: its value, then the best direction split over the pairs
// of its candidate variables, else a leaf.
bool split_lineage_node(GrowContext& ctx, size_t tree_rows, Tree& nodes, int32_t index, NodeTask& task,
                        NodeTask& left, NodeTask& right) {
    const Params& params = ctx.params;
    const int32_t p = ctx.p;
    double G, H;
    task_totals(ctx.g, ctx.h, task, G, H);
    nodes[index].value = node_value(G, H, params.reg_lambda, task);
    if (stops_at(params, task)) return false;

    // The node's derivatives, for screening (G being their sum) and the
    // pair search.
    RowDerivatives d = node_derivatives(ctx.g, ctx.h, task.rows);
    ScratchVector<double> own_g, own_h;

    // The root pairs every feature; deeper nodes sample and screen them.
    // Screening's copy of the candidates goes behind the first rows x p
    // values of workspace 0's column buffer, which the search's columns never
    // pass; for a node of half the tree's rows or fewer the two fit in the
    // buffer the root's columns took.
    std::vector<int32_t> features;
    CandidateCopy copy;
    if (task.depth == 0) {
        features.resize(static_cast<size_t>(p));
        for (int32_t j = 0; j < p; ++j) features[j] = j;
    } else {
        const std::vector<int32_t> candidates = get_feature_candidates(p, params.colsample, ctx.rng);
        const size_t n = task.rows.size(), m = candidates.size(), o = screened_count(params.n_screen, m);
        copy_derivatives(p, o, d, own_g, own_h);
        if (copies_candidates(n, tree_rows, o, m, 1, 2)) {
            std::vector<double>& cols = ctx.workspaces[0].col_values;
            resize_scratch(cols, n * (static_cast<size_t>(p) + m));
            copy.to = cols.data() + n * static_cast<size_t>(p);
        }
        features = screen_node(ctx.X, p, task.rows, d, G, params.n_screen, candidates, nullptr,
                               copy.to ? &copy : nullptr);
    }

    // When every node reads every feature (no column sampling, nothing
    // screened out), a node's columns serve its larger child: kept there
    // with the rows (keep_larger_side), while the smaller child copies its
    // own from X into its part. The root's lie at the buffer's front.
    const bool keeps = !(params.colsample < 1.0) &&
                       screened_count(params.n_screen, static_cast<size_t>(p)) == static_cast<size_t>(p);
    const size_t n = task.rows.size();
    const ColumnSlot slot{task.columns, task.column_stride, task.columns_ready};
    DirectionSplit best;
    find_direction_split(ctx.X, p, task.rows, d, features, task.lineage, params.reg_lambda, G, H, ctx.hist_bins,
                         ctx.workspaces, best, &copy, slot);
    if (!(best.gain > 1e-6)) return false;

    // Divide the rows by the routing rule prediction applies to the split (a
    // missing value under a nonzero weight goes right), through the
    // direction's nonzero terms as prediction does, their values read from the
    // node's columns the search cached. The children take their derivative
    // sums from the division.
    const DirectionTerms split_terms(Directions{best.direction});
    const double* coef = split_terms.coef.data();
    const size_t count = split_terms.coef.size();
    const double* const* columns = best.term_columns.data();
    std::vector<uint8_t> sides(n);
    const size_t n_right = direction_sides(columns, coef, count, -best.threshold, 1, n, sides.data());
    const bool divided = divide_by_sides(task.rows, sides.data(), n_right, left, right, &d);
    if (!divided) return false;
    if (keeps && (!stops_at(params, left) || !stops_at(params, right))) {
        double* cols = slot.cols ? slot.cols : ctx.workspaces[0].col_values.data();
        keep_larger_side(cols, slot.cols ? slot.stride : n, static_cast<size_t>(p), n, sides, left, right);
    }

    for (int32_t m = 0; m < p; ++m) {
        if (best.direction[m] != 0.0) {
            const double credit = std::fabs(best.direction[m]) * best.gain;
            ctx.gain_importance[m] += credit;
            ctx.coef_importance[m] += credit;
        }
    }
    ctx.directions.push_back(best.direction);
    Node& nd = nodes[index];
    nd.is_leaf = false;
    nd.dir_index = static_cast<int32_t>(ctx.directions.size()) - 1;
    nd.nan_right = 1;
    nd.gain = best.gain;
    nd.bias = -best.threshold;

    // The children's lineage: this node's, then its direction, keeping the
    // last max_lineage entries. No monotone constraint applies here, so the
    // children inherit the node's value bounds.
    Directions child_lineage = std::move(task.lineage);
    child_lineage.push_back(std::move(best.direction));
    const size_t keep = static_cast<size_t>(std::max(params.max_lineage, 0));
    if (child_lineage.size() > keep)
        child_lineage.erase(child_lineage.begin(), child_lineage.end() - static_cast<std::ptrdiff_t>(keep));
    left.lineage = child_lineage;
    right.lineage = std::move(child_lineage);
    left.lo = right.lo = task.lo;
    left.hi = right.hi = task.hi;
    return true;
}

}  // namespace

void grow_lineage_tree(Tree& tree, std::vector<int32_t> rows, GrowContext& ctx, std::vector<int32_t>* leaf_of_row) {
    // The nodes' column buffer, at the size of the largest node there can be
    // (every row, every feature) once for the whole fit: growing it node after
    // node would leave the allocator holding the freed blocks besides the new
    // one.
    if (ctx.workspaces.empty()) ctx.workspaces.emplace_back();
    ctx.workspaces[0].col_values.reserve(rows.size() * static_cast<size_t>(ctx.p));
    const size_t tree_rows = rows.size();
    grow_tree(
        tree, std::move(rows),
        [&ctx, tree_rows](Tree& nodes, int32_t index, NodeTask& task, NodeTask& left, NodeTask& right) {
            return split_lineage_node(ctx, tree_rows, nodes, index, task, left, right);
        },
        leaf_of_row);
}

}  // namespace nimbrel
