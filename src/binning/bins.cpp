// Interim binning, replaced by the full implementation on the binning branch.
#include "binning/bins.h"
#include <algorithm>
#include <cmath>
namespace nimbrel {
std::vector<double> unique_sorted(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}
static std::vector<double> qedges(const std::vector<double>& s, int q) {
    std::vector<double> e;
    size_t c = s.size();
    for (int k = 1; k < q; ++k) {
        if (c == 1) { e.push_back(s[0]); continue; }
        double pos = ((k * 100.0) / q) / 100.0 * (double)(c - 1);
        int i = (int)std::floor(pos);
        e.push_back(s[i] + (pos - i) * (s[std::min<size_t>(i + 1, c - 1)] - s[i]));
    }
    return unique_sorted(e);
}
Bins precompute_bins(const double* X, int32_t nr, int32_t nf, int32_t max_bins, const std::vector<int32_t>& cat) {
    Bins b;
    b.bin_codes.assign((size_t)nr * nf, 0);
    b.edges.assign(nf, {});
    b.bin_values.assign(nf, {});
    b.has_missing.assign(nf, false);
    std::vector<double> col(nr);
    for (int j = 0; j < nf; ++j) {
        std::vector<double> s;
        for (int i = 0; i < nr; ++i) { col[i] = X[(size_t)i * nf + j]; if (std::isnan(col[i])) b.has_missing[j] = true; else s.push_back(col[i]); }
        if (s.empty()) { b.bin_values[j] = {0.0}; continue; }
        std::sort(s.begin(), s.end());
        std::vector<double> E;
        bool miss = b.has_missing[j];
        if (!cat.empty() && cat[j]) {
            auto u = unique_sorted(s);
            if (u.size() > 8192) E = qedges(s, 8192);
            else for (size_t k = 1; k < u.size(); ++k) E.push_back((u[k-1] + u[k]) * 0.5);
        } else if (miss) E = qedges(s, std::max(2, max_bins - 1));
        else if (max_bins >= 2) E = qedges(s, max_bins);
        b.edges[j] = E;
        int B = (int)E.size() + 1 + (miss ? 1 : 0);
        std::vector<double> sums(B, 0.0); std::vector<int> cnt(B, 0);
        for (int i = 0; i < nr; ++i) {
            int code;
            if (std::isnan(col[i])) { code = B - 1; cnt[code]++; }
            else { code = (int)(std::upper_bound(E.begin(), E.end(), col[i]) - E.begin()); cnt[code]++; sums[code] += col[i]; }
            b.bin_codes[(size_t)i * nf + j] = (uint16_t)code;
        }
        auto& bv = b.bin_values[j]; bv.resize(B);
        for (int q = 0; q < B; ++q) {
            if (miss && q == B - 1) bv[q] = 0.0;
            else if (cnt[q] > 0) bv[q] = sums[q] / cnt[q];
            else if (q == 0) bv[q] = E.empty() ? s[0] : E[0];
            else bv[q] = E[q - 1];
        }
    }
    return b;
}
}
