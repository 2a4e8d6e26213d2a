// Cross-validation fold numbers, uniformly random or stratified by label.
#pragma once

#include <cstdint>

namespace nimbrel {

// Writes the fold of each of the n rows into out[0 .. n-1].
//
// A fresh std::mt19937 seeded with `seed` drives std::shuffle. Without
// stratification the row list 0 .. n-1 is shuffled once and the row at
// position j gets fold (j * nf) / n. With stratification rows are grouped by
// the key llround(y[i]) in a std::unordered_map, each group is shuffled in
// the map's iteration order with the same engine, and the row at position j
// of a group of m rows gets fold (j * nf) / m. Products and quotients are
// 64-bit signed, so nf = 0 gives fold 0 everywhere and a negative nf gives
// folds in nf + 1 .. 0.
//
// Labels whose rounding is not a 64-bit integer (NaN, infinities, values at
// or beyond +-2^63) all share the key INT64_MIN, i.e. they form one group
// together with a label of exactly -2^63.
//
// y is read only when stratified is true, and then must hold n values.
void make_folds(const double* y, int32_t n, int32_t nf, uint32_t seed, bool stratified, int32_t* out);

}  // namespace nimbrel
