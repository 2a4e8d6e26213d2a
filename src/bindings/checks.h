// Input checks of the Booster bindings. Each raises ValueError naming the
// argument and what was expected; none changes the model.
#pragma once

#include <cstdint>

#include "bindings/arrays.h"
#include "model/booster.h"

namespace nimbrel::bindings {

// Shape of a matrix routed through the trees: two-dimensional with at least
// n_features columns.
void scoring_shape(const Booster& b, const DArray& X, int32_t& n, int32_t& p);

// Checks shared by fit and fit_more: the training matrix (n x p, written to
// n and p), one target per row valid for the objective, the weights (empty
// or one per row) and the parameters whose validity depends on the data.
void check_training_input(const Booster& b, const DArray& X, const DArray& y, const DArray& sample_weight,
                          int32_t& n, int32_t& p);

// Multiclass labels of y (n entries) must name one of the K classes.
void check_labels_below(const DArray& y, int64_t n, int32_t K, const char* name);

// Checks the validation set of fit (both empty means none): one row of p
// columns per target, targets valid for the objective and, for multiclass,
// labels of the classes the n training targets y define.
void check_validation(const Booster& b, const DArray& X_val, const DArray& y_val, int32_t p, const DArray& y,
                      int32_t n);

}  // namespace nimbrel::bindings
