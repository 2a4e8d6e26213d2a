/*
 * Turns a model's full nodes into compact routing records and tells whether a stored set still
 * matches a model in size. The directions are flattened into terms first, because converting a
 * node reads them. Nodes keep their indices, so child links stay valid and a leaf found through
 * the records can be looked up in the original tree.
 */
#include "predict/routes.h"

namespace nimbrel {

namespace {

Step step_of(const Node& nd, const DirectionTerms& terms) {
    Step s;
    if (nd.is_leaf) return s;
    s.left = nd.left;
    s.right = nd.right;
    s.nan_right = nd.nan_right;
    s.c = nd.bias;
    if (nd.dir_index >= 0) {
        // Direction splits take precedence over `kind`, as in goes_right.
        const size_t first = terms.begin[nd.dir_index];
        const size_t count = terms.begin[nd.dir_index + 1] - first;
        if (count == 1 || count == 2) {
            s.kind = count == 1 ? Step::kTerms1 : Step::kTerms2;
            s.f1 = terms.feature[first];
            s.a = terms.coef[first];
            if (count == 2) {
                s.f2 = terms.feature[first + 1];
                s.b = terms.coef[first + 1];
            }
        } else {
            // Any other count, zero included, is routed through the shared terms, with f2 holding
            // the direction index.
            s.kind = Step::kTerms;
            s.f2 = nd.dir_index;
        }
    } else if (nd.kind == 1) {
        s.kind = Step::kSingle;
        s.f1 = nd.feature;
        s.a = nd.threshold;
    } else {
        s.kind = Step::kPair;
        s.f1 = nd.feature;
        s.f2 = nd.feature2;
        s.a = nd.weight;
        s.b = nd.weight2;
    }
    return s;
}

}  // namespace

Routes::Routes(const std::vector<Tree>& model_trees, const Directions& directions) : terms(directions) {
    trees.resize(model_trees.size());
    for (size_t t = 0; t < model_trees.size(); ++t) {
        const Tree& tree = model_trees[t];
        trees[t].reserve(tree.size());
        for (const Node& nd : tree) trees[t].push_back(step_of(nd, terms));
    }
}

bool Routes::cover(const std::vector<Tree>& model_trees, const Directions& directions) const {
    // begin has one entry more than there are directions: three directions give four.
    if (trees.size() != model_trees.size() || terms.begin.size() != directions.size() + 1) return false;
    for (size_t t = 0; t < trees.size(); ++t)
        if (trees[t].size() != model_trees[t].size()) return false;
    return true;
}

}  // namespace nimbrel
