// Per-objective arithmetic of the boosting rounds: gradients and hessians,
// sample-weight scaling, the Huber threshold, the quantile leaf refit and
// the validation losses.
#pragma once

#include <cstdint>
#include <vector>

#include "model/params.h"
#include "predict/node.h"

namespace nimbrel {

// Class index of a multiclass label: truncated toward zero; labels that do
// not fit an int32 map to -1 (no class).
int32_t class_label(double y);

// Fills grad/hess of every row from the raw scores (n_classes entries per
// row for multiclass). `abs_residuals` is scratch for the Huber threshold.
void compute_gradients(const Params& params, int32_t n_classes, const double* y, int32_t n,
                       const std::vector<double>& raw, std::vector<double>& grad, std::vector<double>& hess,
                       std::vector<double>& abs_residuals);

// Multiplies the gradient and hessian entries of row i by weight[i].
void scale_by_weights(const std::vector<double>& weight, int32_t n, bool multiclass, int32_t n_outputs,
                      std::vector<double>& grad, std::vector<double>& hess);

// Huber threshold: the alpha quantile of |raw - y| over all rows (>= 1e-12).
double huber_threshold(const double* y, const std::vector<double>& raw, int32_t n, double alpha,
                       std::vector<double>& abs_residuals);

// Replaces each leaf value reached by the round's rows with the alpha
// quantile of their residuals against the raw scores before this tree.
void quantile_refit(Tree& tree, const Directions& directions, const double* X, int32_t p, const double* y,
                    const std::vector<double>& raw, const std::vector<int32_t>& rows, double alpha);

// Mean validation loss of the objective over n_val rows.
double validation_loss(const Params& params, int32_t n_classes, const std::vector<double>& val_raw,
                       const std::vector<double>& y_val, int32_t n_val);

}  // namespace nimbrel
