// The trees of a model packed for prediction: per node one small record with
// everything a step down the tree reads, so that a step reads one record
// instead of the full node, and directions of one or two terms are routed
// from their own record. Each record routes exactly as goes_right does.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "tree/node.h"

namespace nimbrel {

struct Step {
    enum Kind : int32_t { kLeaf = 0, kSingle, kPair, kTerms1, kTerms2, kTerms };
    double a = 0.0;      // threshold (single), weight (pair), first coefficient (terms)
    double b = 0.0;      // weight2 (pair), second coefficient (terms)
    double c = 0.0;      // bias (pair and direction splits)
    int32_t f1 = 0;      // feature (single, pair), first term's feature
    int32_t f2 = 0;      // feature2 (pair), second term's feature, or the direction (kTerms)
    int32_t left = 0, right = 0;
    int32_t kind = kLeaf;
    int32_t nan_right = 0;
};

// Every tree's records, with the same indices as the tree's nodes, and the
// terms of the model's directions.
struct Routes {
    std::vector<std::vector<Step>> trees;
    DirectionTerms terms;

    Routes() : terms(Directions()) {}
    Routes(const std::vector<Tree>& model_trees, const Directions& directions);

    // Whether these records were made from trees of these sizes and a
    // direction list of this length (a model whose trees or directions
    // changed since must make new ones).
    bool cover(const std::vector<Tree>& model_trees, const Directions& directions) const;
};

// goes_right through a node's record. A direction of one or two terms adds
// them to the bias in feature order, as direction_goes_right does, and a NaN
// under either follows nan_right (direction_goes_right stops at the first
// NaN, whose answer is the same).
inline bool step_goes_right(const Step& s, const double* x, const DirectionTerms& terms) {
    switch (s.kind) {
        case Step::kSingle: return single_goes_right(x[s.f1], s.a, s.nan_right);
        case Step::kPair: return pair_goes_right(x[s.f1], x[s.f2], s.a, s.b, s.c, s.nan_right);
        case Step::kTerms1: {
            const double v = x[s.f1];
            if (std::isnan(v)) return s.nan_right != 0;
            return !(s.c + s.a * v < 0.0);
        }
        case Step::kTerms2: {
            const double v = x[s.f1], w = x[s.f2];
            if (std::isnan(v) || std::isnan(w)) return s.nan_right != 0;
            return !((s.c + s.a * v) + s.b * w < 0.0);
        }
        default: return direction_goes_right(terms, s.f2, s.c, s.nan_right, x);
    }
}

}  // namespace nimbrel
