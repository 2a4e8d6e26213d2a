// Fold assignment by shuffled position.
#include "encoding/folds.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <unordered_map>
#include <vector>

namespace nimbrel {

namespace {

// Stratification key of a label; labels llround cannot represent go to
// INT64_MIN. 2^63 is exact in double, and every double below it in
// magnitude is either an integer or rounds to one within range.
int64_t label_key(double v) {
    constexpr double two63 = 9223372036854775808.0;
    if (std::isfinite(v) && v >= -two63 && v < two63) return std::llround(v);
    return std::numeric_limits<int64_t>::min();
}

// Shuffles rows and gives the row at position j fold (j * nf) / m.
void assign_shuffled(std::vector<int32_t>& rows, int32_t nf, std::mt19937& rng, int32_t* out) {
    std::shuffle(rows.begin(), rows.end(), rng);
    const int64_t m = static_cast<int64_t>(rows.size());
    for (int64_t j = 0; j < m; ++j) out[rows[j]] = static_cast<int32_t>(j * nf / m);
}

}  // namespace

void make_folds(const double* y, int32_t n, int32_t nf, uint32_t seed, bool stratified, int32_t* out) {
    std::mt19937 rng(seed);
    if (!stratified) {
        std::vector<int32_t> rows(static_cast<size_t>(n));
        std::iota(rows.begin(), rows.end(), 0);
        assign_shuffled(rows, nf, rng, out);
        return;
    }
    std::unordered_map<int64_t, std::vector<int32_t>> groups;
    for (int32_t i = 0; i < n; ++i) groups[label_key(y[i])].push_back(i);
    for (auto& group : groups) assign_shuffled(group.second, nf, rng, out);
}

}  // namespace nimbrel
