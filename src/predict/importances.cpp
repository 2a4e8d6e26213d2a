#include <algorithm>

#include "predict/explain.h"

namespace nimbrel {

std::vector<double> normalised(const std::vector<double>& a) {
    double s = 0.0;
    for (double v : a) s += v;
    std::vector<double> out(a.size(), 0.0);
    if (s > 0.0)
        for (size_t j = 0; j < a.size(); ++j) out[j] = a[j] / s;
    return out;
}

std::vector<double> interaction_matrix(const std::vector<double>& pair_importance, int32_t n_features) {
    const size_t nf = n_features > 0 ? static_cast<size_t>(n_features) : 0;
    std::vector<double> out(nf * nf, 0.0);
    double s = 0.0;
    for (double v : pair_importance) s += v;
    if (s > 0.0) {
        // Loaded models always hold n_features squared entries; the bound
        // only keeps the copy inside both vectors.
        const size_t m = std::min(out.size(), pair_importance.size());
        for (size_t j = 0; j < m; ++j) out[j] = pair_importance[j] / s;
    }
    return out;
}

}  // namespace nimbrel
