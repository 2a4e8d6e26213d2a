// Out-of-fold target encoding of an integer-coded categorical column, with
// empirical-Bayes shrinkage of each category mean towards a prior.
#pragma once

#include <cstdint>

namespace nimbrel {

// Encodes n rows. codes[i] in 0 .. K-1 is a valid category; any other code
// marks a row that contributes to no statistic. y and folds must hold n
// entries and every folds[i] must lie in 0 .. nf-1 (not checked here).
//
// encoded[i] is the shrunk mean of row i's category over the valid rows
// outside its fold, with the prior taken from all valid rows outside that
// fold (invalid rows and categories absent outside the fold get the prior
// mean). full_map[c] (K entries) shrinks category c over all valid rows
// towards their mean, which is returned.
//
// Throws std::length_error when K or nf is negative or K * nf >= 2^60 (the
// per-fold cells would not fit a vector), before anything is written.
double te_fit_transform(const int64_t* codes, const double* y, const int32_t* folds, int32_t n, int32_t K,
                        int32_t nf, double* encoded, double* full_map);

// out[i] = full_map[codes[i]] for codes in 0 .. map_len-1, else gmean.
void te_transform(const int64_t* codes, int64_t n, const double* full_map, int64_t map_len, double gmean,
                  double* out);

}  // namespace nimbrel
