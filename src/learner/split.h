// A split that a search proposes for a node, before the node takes it.
#pragma once

#include <cstdint>

namespace nimbrel {

struct SplitCandidate {
    double gain = 0.0;        // 0.0 when nothing was found
    int32_t kind = 0;         // 1 single feature, 2 pair of features, 0 none
    int32_t feature = -1;
    int32_t feature2 = -1;    // pair splits only
    double threshold = 0.0;   // single feature: rows with x < threshold go left
    double weight = 0.0;      // pair: rows with (x1 * weight + x2 * weight2) + bias < 0 go left
    double weight2 = 0.0;
    double bias = 0.0;
};

}  // namespace nimbrel
