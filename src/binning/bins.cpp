// Bin construction: quantile cut points for numeric features, one bin per
// distinct value for categorical features, and a trailing bin for NaN.
//
// Infinite values are ordinary extreme values: they sort to the ends and are
// coded like any other value. Interpolating between infinities can produce a
// NaN cut point (inf - inf, 0 * inf, -inf + inf); such a cut point is
// replaced by the lower sample s[i] when the position falls exactly on it and
// by the upper sample s[min(i + 1, c - 1)] otherwise. A categorical midpoint
// of -inf and +inf is replaced by the upper value. Only a NaN result is
// replaced, so finite inputs always go through the plain formula unchanged.
// Edges therefore never hold NaN and every value gets a well-defined code.
#include "binning/bins.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "parallel/parallel.h"

namespace nimbrel {

namespace {

// A categorical feature with more distinct values than this is cut at this
// many quantiles instead.
constexpr int32_t kMaxCategories = 8192;

// Codes are 16-bit; a bin count above this could not be coded.
constexpr int32_t kMaxBinCount = 65536;

// Cut points at the linear-interpolation percentiles 100*k/q, k = 1..q-1,
// of the sorted non-empty sample s. Requires q >= 2.
std::vector<double> quantile_cuts(const std::vector<double>& s, int32_t q) {
    const int32_t c = static_cast<int32_t>(s.size());
    std::vector<double> cuts;
    cuts.reserve(static_cast<size_t>(q - 1));
    for (int32_t k = 1; k < q; ++k) {
        if (c == 1) {
            cuts.push_back(s[0]);
            continue;
        }
        const double position = ((k * 100.0) / q) / 100.0 * (c - 1);
        // position lies in [0, c - 1]; the clamp only guards the index.
        const int32_t i = std::min(static_cast<int32_t>(std::floor(position)), c - 1);
        const int32_t upper = std::min(i + 1, c - 1);
        double cut = s[i] + (position - i) * (s[upper] - s[i]);
        if (std::isnan(cut)) cut = (position == i) ? s[i] : s[upper];
        cuts.push_back(cut);
    }
    return cuts;
}

// Midpoints between consecutive distinct values: one bin per value.
std::vector<double> category_edges(const std::vector<double>& u) {
    std::vector<double> edges;
    if (u.size() < 2) return edges;
    edges.reserve(u.size() - 1);
    for (size_t k = 1; k < u.size(); ++k) {
        double mid = (u[k - 1] + u[k]) * 0.5;
        if (std::isnan(mid)) mid = u[k];
        edges.push_back(mid);
    }
    return edges;
}

bool is_categorical(const std::vector<int32_t>& categorical, int32_t j) {
    // Features beyond a short list are numeric.
    return static_cast<size_t>(j) < categorical.size() && categorical[static_cast<size_t>(j)] != 0;
}

// Cut points of one feature from its sorted non-missing values.
std::vector<double> choose_edges(const std::vector<double>& s, bool categorical, bool missing, int32_t max_bins) {
    if (categorical) {
        std::vector<double> u = unique_sorted(s);
        if (static_cast<int64_t>(u.size()) > kMaxCategories) return unique_sorted(quantile_cuts(s, kMaxCategories));
        return category_edges(u);
    }
    if (missing) {
        const int32_t q = max_bins <= 2 ? 2 : max_bins - 1;
        return unique_sorted(quantile_cuts(s, q));
    }
    if (max_bins <= 1) return {};
    return unique_sorted(quantile_cuts(s, max_bins));
}

}  // namespace

std::vector<double> unique_sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

namespace {

// std::upper_bound(edges, v) - begin for sorted, distinct, non-NaN edges and
// a non-NaN v: the number of edges e with e <= v. The halving steps choose
// with a conditional move instead of a branch, since the comparisons of
// consecutive rows' values are unpredictable.
size_t upper_bound_of(const std::vector<double>& edges, double v) {
    if (edges.empty()) return 0;
    const double* base = edges.data();
    size_t len = edges.size();
    while (len > 1) {
        const size_t half = len / 2;
        base = base[half] <= v ? base + half : base;
        len -= half;
    }
    return static_cast<size_t>(base - edges.data()) + (*base <= v ? 1 : 0);
}

// Scratch of one thread's columns.
struct ColumnScratch {
    std::vector<double> column;        // the feature's values in row order
    std::vector<double> s, sums;
    std::vector<int32_t> counts;
    std::vector<double> sorted;        // radix sort: the other buffer of each pass
    std::vector<size_t> digit_counts;  // radix sort: bucket counts of every pass
};

// Sort key of a non-NaN double: its bits with the sign flipped for a
// positive value and all bits flipped for a negative one, so unsigned key
// order is value order.
inline uint64_t sort_key(double v) {
    constexpr uint64_t kSign = uint64_t{1} << 63;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits & kSign) ? ~bits : bits | kSign;
}

// Sorts non-NaN values ascending, as std::sort does. Doubles that compare
// equal are bit-identical, except +0.0 and -0.0, so every correct sort gives
// std::sort's result unless both zeros occur: such columns, and short ones,
// go to std::sort itself. The others take a least-significant-digit radix
// sort on sort_key.
void sort_values(std::vector<double>& s, ColumnScratch& w) {
    constexpr size_t kRadixMin = 2048;
    constexpr int kBits = 11, kPasses = 6;  // 6 x 11 bits cover the 64 of a key
    constexpr size_t kBuckets = size_t{1} << kBits;
    const size_t n = s.size();
    bool positive_zero = false, negative_zero = false;
    for (double v : s)
        if (v == 0.0) (std::signbit(v) ? negative_zero : positive_zero) = true;
    if (n < kRadixMin || (positive_zero && negative_zero)) {
        std::sort(s.begin(), s.end());
        return;
    }

    w.sorted.resize(n);
    w.digit_counts.assign(kBuckets * kPasses, 0);
    size_t* counts = w.digit_counts.data();
    for (double v : s) {
        const uint64_t key = sort_key(v);
        for (int d = 0; d < kPasses; ++d) ++counts[d * kBuckets + ((key >> (d * kBits)) & (kBuckets - 1))];
    }
    double* from = s.data();
    double* to = w.sorted.data();
    for (int d = 0; d < kPasses; ++d) {
        size_t* c = counts + d * kBuckets;
        const int shift = d * kBits;
        if (c[(sort_key(from[0]) >> shift) & (kBuckets - 1)] == n) continue;  // one digit for all: order kept
        size_t start = 0;
        for (size_t b = 0; b < kBuckets; ++b) {
            const size_t k = c[b];
            c[b] = start;
            start += k;
        }
        for (size_t i = 0; i < n; ++i) to[c[(sort_key(from[i]) >> shift) & (kBuckets - 1)]++] = from[i];
        std::swap(from, to);
    }
    if (from != s.data()) std::copy(from, from + n, s.data());
}

// Edges, codes, representative values and missing flag of feature j.
void bin_feature(const double* X, size_t n, size_t p, size_t j, int32_t max_bins,
                 const std::vector<int32_t>& categorical, bool with_codes, ColumnScratch& w, Bins& bins) {
    // One strided pass over X copies the column, whose non-missing values
    // in row order are then sorted, and which the coding pass reads again.
    w.column.resize(n);
    w.s.resize(n);
    double* column = w.column.data();
    double* present = w.s.data();
    size_t count = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = X[i * p + j];
        column[i] = v;
        present[count] = v;
        count += std::isnan(v) ? 0 : 1;
    }
    w.s.resize(count);
    const bool missing = count < n;
    bins.has_missing[j] = missing;
    uint16_t* codes = with_codes ? bins.bin_codes.data() + j * n : nullptr;
    if (w.s.empty()) {
        bins.bin_values[j].assign(1, 0.0);
        return;  // codes stay 0
    }

    sort_values(w.s, w);
    const std::vector<double>& edges = bins.edges[j] =
        choose_edges(w.s, is_categorical(categorical, static_cast<int32_t>(j)), missing, max_bins);

    const size_t n_bins = edges.size() + (missing ? 2 : 1);
    const size_t missing_bin = n_bins - 1;
    w.sums.assign(n_bins, 0.0);
    w.counts.assign(n_bins, 0);
    for (size_t i = 0; i < n; ++i) {
        const double v = column[i];
        size_t b;
        if (std::isnan(v)) {
            b = missing_bin;
        } else {
            b = upper_bound_of(edges, v);
            w.sums[b] += v;
        }
        ++w.counts[b];
        if (with_codes) codes[i] = static_cast<uint16_t>(b);
    }

    std::vector<double>& values = bins.bin_values[j];
    values.resize(n_bins);
    for (size_t b = 0; b < n_bins; ++b) {
        if (missing && b == missing_bin)
            values[b] = 0.0;
        else if (w.counts[b] > 0)
            values[b] = w.sums[b] / w.counts[b];
        else if (b == 0)
            values[b] = edges.empty() ? w.s[0] : edges[0];
        else
            values[b] = edges[b - 1];
    }
}

}  // namespace

uint16_t bin_code(const Bins& bins, int32_t feature, double v) {
    const size_t count = bins.bin_values[feature].size();
    if (std::isnan(v)) return static_cast<uint16_t>(bins.has_missing[feature] && count > 1 ? count - 1 : 0);
    return static_cast<uint16_t>(upper_bound_of(bins.edges[feature], v));
}

Bins precompute_bins(const double* X, int32_t n_rows, int32_t n_features, int32_t max_bins,
                     const std::vector<int32_t>& categorical, bool codes) {
    const size_t n = n_rows > 0 ? static_cast<size_t>(n_rows) : 0;
    const size_t p = n_features > 0 ? static_cast<size_t>(n_features) : 0;
    // Larger settings would need codes beyond 16 bits; callers reject them,
    // the cap keeps every code below its feature's bin count regardless.
    max_bins = std::min(max_bins, kMaxBinCount);

    Bins bins;
    bins.n_rows = static_cast<int64_t>(n);
    if (codes) bins.bin_codes.assign(n * p, 0);
    bins.edges.assign(p, {});
    bins.bin_values.assign(p, {});
    bins.has_missing.assign(p, 0);

    // Features are independent: blocks of them go to different threads.
    const int threads = parallel::team_size(static_cast<int64_t>(n) * static_cast<int64_t>(p) > parallel::kPairWork);
    // Each thread's scratch is allocated here, on the calling thread, so its
    // memory returns to the heap that training allocates from next.
    std::vector<ColumnScratch> scratch(static_cast<size_t>(threads));
    for (ColumnScratch& w : scratch) {
        w.column.reserve(n);
        w.s.reserve(n);
        w.sorted.reserve(n);
    }
    parallel::for_blocks(static_cast<int64_t>(p), threads, [&](int64_t begin, int64_t end, int t) {
        for (int64_t j = begin; j < end; ++j)
            bin_feature(X, n, p, static_cast<size_t>(j), max_bins, categorical, codes, scratch[static_cast<size_t>(t)],
                        bins);
    });
    return bins;
}

}  // namespace nimbrel
