// Target encoding: per-fold sufficient statistics, out-of-fold priors and
// shrinkage of category means.
#include "encoding/target_encoding.h"

#include <stdexcept>
#include <vector>

namespace nimbrel {

namespace {

// Count, sum and sum of squares of the targets of a set of rows.
struct Moments {
    std::vector<double> count, sum, squares;
    explicit Moments(size_t size) : count(size, 0.0), sum(size, 0.0), squares(size, 0.0) {}
    void add(size_t k, double t) {
        count[k] += 1.0;
        sum[k] += t;
        squares[k] += t * t;
    }
};

// Blend of the category mean s/m with the prior mean mu, weighted by
// lambda = m*var / (m*var + within-category variance).
double shrink(double m, double s, double q, double mu, double var) {
    if (m <= 0.0) return mu;
    const double v = var * m;
    const double w = (q - s * s / m) / m + v;
    if (w <= 0.0) return mu;
    const double lambda = v / w;
    return (1.0 - lambda) * mu + (s / m) * lambda;
}

}  // namespace

double te_fit_transform(const int64_t* codes, const double* y, const int32_t* folds, int32_t n, int32_t K,
                        int32_t nf, double* encoded, double* full_map) {
    const int64_t cells = static_cast<int64_t>(K) * nf;
    if (K < 0 || nf < 0 || cells >= (int64_t(1) << 60))
        throw std::length_error("cannot create std::vector larger than max_size()");

    // Cell c + K*f holds category c within fold f.
    Moments cell(static_cast<size_t>(cells));
    Moments fold(static_cast<size_t>(nf));
    for (int32_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        if (c < 0 || c >= K) continue;
        const size_t f = static_cast<size_t>(folds[i]);
        cell.add(static_cast<size_t>(c) + static_cast<size_t>(K) * f, y[i]);
        fold.add(f, y[i]);
    }

    // Category and grand totals, folds summed in increasing order.
    Moments cat(static_cast<size_t>(K));
    double total_n = 0.0, total_s = 0.0, total_q = 0.0;
    for (int32_t f = 0; f < nf; ++f) {
        for (int32_t c = 0; c < K; ++c) {
            const size_t k = static_cast<size_t>(c) + static_cast<size_t>(K) * static_cast<size_t>(f);
            cat.count[c] += cell.count[k];
            cat.sum[c] += cell.sum[k];
            cat.squares[c] += cell.squares[k];
        }
        total_n += fold.count[f];
        total_s += fold.sum[f];
        total_q += fold.squares[f];
    }

    // Mean and variance of the valid rows outside each fold.
    std::vector<double> prior_mean(static_cast<size_t>(nf), 0.0), prior_var(static_cast<size_t>(nf), 0.0);
    for (int32_t f = 0; f < nf; ++f) {
        const double m = total_n - fold.count[f];
        if (m > 0.0) {
            prior_mean[f] = (total_s - fold.sum[f]) / m;
            prior_var[f] = (total_q - fold.squares[f]) / m - prior_mean[f] * prior_mean[f];
        }
    }

    for (int32_t i = 0; i < n; ++i) {
        const size_t f = static_cast<size_t>(folds[i]);
        const int64_t c = codes[i];
        if (c < 0 || c >= K) {
            encoded[i] = prior_mean[f];
            continue;
        }
        const size_t k = static_cast<size_t>(c) + static_cast<size_t>(K) * f;
        encoded[i] = shrink(cat.count[c] - cell.count[k], cat.sum[c] - cell.sum[k],
                            cat.squares[c] - cell.squares[k], prior_mean[f], prior_var[f]);
    }

    double gmean = 0.0, gvar = 0.0;
    if (total_n > 0.0) {
        gmean = total_s / total_n;
        gvar = total_q / total_n - gmean * gmean;
    }
    for (int32_t c = 0; c < K; ++c) full_map[c] = shrink(cat.count[c], cat.sum[c], cat.squares[c], gmean, gvar);
    return gmean;
}

void te_transform(const int64_t* codes, int64_t n, const double* full_map, int64_t map_len, double gmean,
                  double* out) {
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = codes[i];
        out[i] = (c >= 0 && c < map_len) ? full_map[c] : gmean;
    }
}

}  // namespace nimbrel
