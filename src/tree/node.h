// The tree model: the node record, a tree as a vector of nodes, the model's
// direction list, and the one routing rule that training, prediction,
// explanation and validation scoring all apply.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace nimbrel {

struct Node {
    bool is_leaf = true;
    double value = 0.0;
    int32_t kind = 0;        // 1 single-feature split, 2 pair split (0 for leaves and direction splits)
    int32_t feature = -1;
    int32_t feature2 = -1;
    double threshold = 0.0;
    double weight = 0.0;
    double weight2 = 0.0;
    double bias = 0.0;
    int32_t left = -1;
    int32_t right = -1;
    int32_t nan_right = 0;
    double gain = 0.0;
    int32_t dir_index = -1;
    std::vector<double> leaf_values;
};

using Tree = std::vector<Node>;
using Directions = std::vector<std::vector<double>>;

// Routing of a direction split: true (right) when bias + the sum of
// d[e] * x[e] over the nonzero coefficients, added in feature order, is not
// below 0; a NaN input under a nonzero coefficient follows nan_right.
inline bool direction_goes_right(const std::vector<double>& d, double bias, int32_t nan_right, const double* x) {
    double s = bias;
    for (size_t e = 0; e < d.size(); ++e) {
        if (d[e] != 0.0) {
            if (std::isnan(x[e])) return nan_right != 0;
            s = s + d[e] * x[e];
        }
    }
    return !(s < 0.0);
}

// The terms of every direction of a model that direction_goes_right adds:
// the nonzero coefficients in feature order, direction d's in positions
// [begin[d], begin[d + 1]). Routing through them skips the zero
// coefficients without testing each one, and gives the same result.
struct DirectionTerms {
    std::vector<size_t> begin;
    std::vector<int32_t> feature;
    std::vector<double> coef;

    explicit DirectionTerms(const Directions& directions) {
        begin.push_back(0);
        for (const std::vector<double>& d : directions) {
            for (size_t e = 0; e < d.size(); ++e) {
                if (d[e] != 0.0) {
                    feature.push_back(static_cast<int32_t>(e));
                    coef.push_back(d[e]);
                }
            }
            begin.push_back(feature.size());
        }
    }
};

// direction_goes_right through `count` terms with coefficients coef, the
// row's value of term t being value(t).
template <class Value>
inline bool terms_go_right(const double* coef, size_t count, Value&& value, double bias, int32_t nan_right) {
    double s = bias;
    for (size_t t = 0; t < count; ++t) {
        const double v = value(t);
        if (std::isnan(v)) return nan_right != 0;
        s = s + coef[t] * v;
    }
    return !(s < 0.0);
}

// direction_goes_right of direction `index` through its terms.
inline bool direction_goes_right(const DirectionTerms& terms, int32_t index, double bias, int32_t nan_right,
                                 const double* x) {
    const size_t first = terms.begin[index], count = terms.begin[index + 1] - first;
    const int32_t* feature = terms.feature.data() + first;
    return terms_go_right(terms.coef.data() + first, count, [x, feature](size_t t) { return x[feature[t]]; }, bias,
                          nan_right);
}

// Routing of a single-feature split on the row's value v: right when v is
// not below the threshold; a NaN follows nan_right.
inline bool single_goes_right(double v, double threshold, int32_t nan_right) {
    // Both answers are worked out and one is picked without a branch: the
    // side of a row is as good as random to the processor's predictor.
    const bool missing = std::isnan(v);
    return (missing & (nan_right != 0)) | (!missing & !(v < threshold));
}

// Routing of a pair split on the row's values a and b of its two features:
// right when (a * weight + b * weight2) + bias is not below 0 (NaN goes
// right); a NaN input follows nan_right.
inline bool pair_goes_right(double a, double b, double weight, double weight2, double bias, int32_t nan_right) {
    const bool missing = std::isnan(a) | std::isnan(b);
    const double c = (a * weight + b * weight2) + bias;
    return (missing & (nan_right != 0)) | (!missing & !(c < 0.0));
}

// True when row x leaves the internal node `nd` towards its right child.
// Direction splits take precedence over `kind`; a missing input follows
// `nan_right`; ties, zero and NaN combinations go right.
inline bool goes_right(const Node& nd, const double* x, const Directions& directions) {
    if (nd.dir_index >= 0) return direction_goes_right(directions[nd.dir_index], nd.bias, nd.nan_right, x);
    if (nd.kind == 1) return single_goes_right(x[nd.feature], nd.threshold, nd.nan_right);
    return pair_goes_right(x[nd.feature], x[nd.feature2], nd.weight, nd.weight2, nd.bias, nd.nan_right);
}

// Index of the leaf that row x reaches from the root (element 0).
inline int32_t find_leaf(const Tree& tree, const double* x, const Directions& directions) {
    int32_t i = 0;
    while (!tree[i].is_leaf) {
        const Node& nd = tree[i];
        i = goes_right(nd, x, directions) ? nd.right : nd.left;
    }
    return i;
}

}  // namespace nimbrel
