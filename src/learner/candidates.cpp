#include "learner/candidates.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace nimbrel {

std::vector<int32_t> get_feature_candidates(int32_t p, double colsample, std::mt19937& rng) {
    std::vector<int32_t> list(static_cast<size_t>(std::max(p, 0)));
    for (int32_t j = 0; j < p; ++j) list[j] = j;
    if (!(colsample < 1.0)) return list;
    const int32_t k = std::max(2, trunc_to_int(std::ceil(colsample * static_cast<double>(p))));
    std::shuffle(list.begin(), list.end(), rng);
    list.resize(static_cast<size_t>(k), 0);
    std::sort(list.begin(), list.end());
    return list;
}

std::vector<int32_t> screen(const double* X, int32_t p, const std::vector<int32_t>& rows,
                            const std::vector<double>& g, int32_t n_screen,
                            const std::vector<int32_t>& candidates) {
    std::vector<int32_t> out(candidates);
    if (n_screen < 0 || static_cast<size_t>(n_screen) >= candidates.size()) {
        std::sort(out.begin(), out.end());
        return out;
    }
    const size_t k = static_cast<size_t>(std::max(1, n_screen));
    const double n = static_cast<double>(rows.size());

    double gsum = 0.0;
    for (int32_t r : rows) gsum += g[r];
    const double gbar = gsum / n;
    double gss = 0.0;
    for (int32_t r : rows) {
        const double d = g[r] - gbar;
        gss += d * d;
    }
    const double sg = std::sqrt(gss / n);

    std::vector<double> score(static_cast<size_t>(p), 0.0);
    if (sg > 1e-12) {
        for (int32_t f : candidates) {
            int32_t c = 0;
            double sum = 0.0;
            for (int32_t r : rows) {
                const double x = X[static_cast<int64_t>(r) * p + f];
                if (std::isnan(x)) continue;
                ++c;
                sum += x;
            }
            if (c < 2) continue;
            const double mean = sum / c;
            double sxx = 0.0, sxg = 0.0;
            for (int32_t r : rows) {
                const double x = X[static_cast<int64_t>(r) * p + f];
                if (std::isnan(x)) continue;
                const double dx = x - mean;
                sxx += dx * dx;
                sxg += dx * (g[r] - gbar);
            }
            const double sf = std::sqrt(sxx / c);
            if (sf > 1e-12) score[f] = std::fabs((sxg / c) / (sf * sg));
        }
    }
    std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k), out.end(),
                      [&score](int32_t a, int32_t b) { return score[a] > score[b]; });
    out.resize(k);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace nimbrel
