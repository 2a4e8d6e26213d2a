// The loss a model is trained for, chosen once from its parameters. Each
// objective is one type holding everything about it: the targets it
// accepts, the initial scores, the gradients and hessians, the leaf refit,
// the validation loss used for early stopping and the probabilities of its
// raw scores.
#pragma once

#include <cmath>
#include <cstdint>
#include <variant>
#include <vector>

#include "params/params.h"
#include "tree/node.h"

namespace nimbrel {

// What the initial scores of a training call are computed from.
struct TargetSummary {
    const double* y;                      // n targets
    int32_t n;
    const std::vector<double>& weights;   // empty, or one per row
    double mean;                          // weighted mean of y, summed in row order
    double y_max;                         // largest target
};

struct InitialScores {
    double base_score = 0.0;
    int32_t n_classes = 1;
    bool sets_class_init = false;         // only the multiclass objective writes class_init
    std::vector<double> class_init;
};

// The rows a round's tree was grown on, as the leaf refit reads them:
// rows[0..n) (every row 0, 1, ..., n - 1 when rows is null), and with
// `leaf_of_row` the leaf each of them ends in, indexed by row; without it
// the refit routes the rows down the tree itself. `scratch`, when given,
// holds n doubles the refit may overwrite (the round's gradients, no longer
// needed once its tree is grown).
struct RoundRows {
    const int32_t* rows = nullptr;
    int32_t n = 0;
    const int32_t* leaf_of_row = nullptr;
    double* scratch = nullptr;

    int32_t row(int32_t k) const { return rows ? rows[k] : k; }
};

// Scratch of the gradient kernels, reused across the rounds of a call.
struct GradientScratch {
    std::vector<double> abs_residuals;    // Huber threshold
};

// Binary logistic loss on targets in [0, 1].
struct Logistic {
    static bool valid_target(double y) { return y >= 0.0 && y <= 1.0; }
    static const char* target_rule() { return "binary targets in [0, 1]"; }
    InitialScores initial_scores(const TargetSummary& t) const;
    void gradients(const double* y, int32_t n, const double* raw, double* g, double* h, GradientScratch&) const;
    void refit_leaves(Tree&, const Directions&, const double*, int32_t, const double*, const double*,
                      const RoundRows&) const {}
    double validation_loss(const double* raw, const double* y, int32_t n) const;
    int32_t probability_columns() const { return 2; }
    void probabilities(const double* raw, int32_t n, double* out) const;
};

// Softmax over K classes; labels are class indices, one tree serves all
// classes with one output per class in its leaves.
struct Softmax {
    int32_t K = 0;
    static bool valid_target(double y) { return y >= 0.0 && y < kMaxClasses && std::floor(y) == y; }
    static const char* target_rule() { return "multiclass labels that are whole numbers in [0, 1048576)"; }
    InitialScores initial_scores(const TargetSummary& t) const;
    void gradients(const double* y, int32_t n, const double* raw, double* g, double* h, GradientScratch&) const;
    void refit_leaves(Tree&, const Directions&, const double*, int32_t, const double*, const double*,
                      const RoundRows&) const {}
    double validation_loss(const double* raw, const double* y, int32_t n) const;
    int32_t probability_columns() const { return K; }
    void probabilities(const double* raw, int32_t n, double* out) const;
};

// Regression losses. All start from a central value of y, are validated by
// squared error and report the logistic of their raw scores as
// probabilities, like every single-output model.
struct SquaredError {
    static bool valid_target(double) { return true; }
    static const char* target_rule() { return "finite targets"; }
    InitialScores initial_scores(const TargetSummary& t) const;
    void gradients(const double* y, int32_t n, const double* raw, double* g, double* h, GradientScratch&) const;
    void refit_leaves(Tree&, const Directions&, const double*, int32_t, const double*, const double*,
                      const RoundRows&) const {}
    double validation_loss(const double* raw, const double* y, int32_t n) const;
    int32_t probability_columns() const { return 2; }
    void probabilities(const double* raw, int32_t n, double* out) const;
};

// Huber loss whose threshold is, each round, the alpha quantile of the
// absolute residuals.
struct Huber {
    double alpha = 0.9;
    static bool valid_target(double) { return true; }
    static const char* target_rule() { return "finite targets"; }
    InitialScores initial_scores(const TargetSummary& t) const;
    void gradients(const double* y, int32_t n, const double* raw, double* g, double* h, GradientScratch&) const;
    void refit_leaves(Tree&, const Directions&, const double*, int32_t, const double*, const double*,
                      const RoundRows&) const {}
    double validation_loss(const double* raw, const double* y, int32_t n) const;
    int32_t probability_columns() const { return 2; }
    void probabilities(const double* raw, int32_t n, double* out) const;
};

// Quantile (pinball) loss at level alpha; with `refit`, each new leaf takes
// the alpha quantile of its rows' residuals.
struct Quantile {
    double alpha = 0.9;
    bool refit = true;
    static bool valid_target(double) { return true; }
    static const char* target_rule() { return "finite targets"; }
    InitialScores initial_scores(const TargetSummary& t) const;
    void gradients(const double* y, int32_t n, const double* raw, double* g, double* h, GradientScratch&) const;
    void refit_leaves(Tree& tree, const Directions& directions, const double* X, int32_t p, const double* y,
                      const double* raw, const RoundRows& rows) const;
    double validation_loss(const double* raw, const double* y, int32_t n) const;
    int32_t probability_columns() const { return 2; }
    void probabilities(const double* raw, int32_t n, double* out) const;
};

using Objective = std::variant<Logistic, Softmax, SquaredError, Huber, Quantile>;

// The objective of the parameters: objective 0 logistic, 2 softmax over
// n_classes, anything else regression by `loss` (0 squared error, 1 Huber,
// 2 quantile with leaf refit, other values quantile without it).
Objective objective_for(const Params& params, int32_t n_classes);

// Class index of a multiclass label: truncated toward zero; labels that do
// not fit an int32 map to -1 (no class).
int32_t class_label(double y);

// Huber threshold: the alpha quantile of |raw - y| over all rows (>= 1e-12).
double huber_threshold(const double* y, const double* raw, int32_t n, double alpha,
                       std::vector<double>& abs_residuals);

// Multiplies the K gradient and hessian entries of row i by weight[i]; the
// size rule of the loop is that of the objective's gradients.
void scale_by_weights(const std::vector<double>& weight, int32_t n, bool multiclass, int32_t K,
                      std::vector<double>& grad, std::vector<double>& hess);

// Uniform calls on whichever objective is held.
inline InitialScores initial_scores(const Objective& o, const TargetSummary& t) {
    return std::visit([&](const auto& f) { return f.initial_scores(t); }, o);
}
inline void gradients(const Objective& o, const double* y, int32_t n, const double* raw, double* g, double* h,
                      GradientScratch& scratch) {
    std::visit([&](const auto& f) { f.gradients(y, n, raw, g, h, scratch); }, o);
}
inline void refit_leaves(const Objective& o, Tree& tree, const Directions& directions, const double* X, int32_t p,
                         const double* y, const double* raw, const RoundRows& rows) {
    std::visit([&](const auto& f) { f.refit_leaves(tree, directions, X, p, y, raw, rows); }, o);
}
inline double validation_loss(const Objective& o, const double* raw, const double* y, int32_t n) {
    return std::visit([&](const auto& f) { return f.validation_loss(raw, y, n); }, o);
}
inline int32_t probability_columns(const Objective& o) {
    return std::visit([](const auto& f) { return f.probability_columns(); }, o);
}
inline void probabilities(const Objective& o, const double* raw, int32_t n, double* out) {
    std::visit([&](const auto& f) { f.probabilities(raw, n, out); }, o);
}
inline bool valid_target(const Objective& o, double y) {
    return std::visit([&](const auto& f) { return f.valid_target(y); }, o);
}
inline const char* target_rule(const Objective& o) {
    return std::visit([](const auto& f) { return f.target_rule(); }, o);
}

}  // namespace nimbrel
