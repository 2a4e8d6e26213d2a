/*
 * Arrays and parameters are tested here before any numerical code reads them, going from
 * dimensions to lengths to values, so that no value loop runs past the end of a buffer. Training
 * input goes first: it yields the row and column counts as 32-bit numbers, and the validation
 * check takes those counts and the training targets as already accepted. Scoring needs the shape
 * test alone. The first failed test throws, so a caller sees one message at a time.
 */
#include "bindings/checks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "objective/objective.h"

namespace nimbrel::bindings {

namespace {

namespace py = pybind11;

// Narrows an array dimension to 32 bits. The comparison is done before the cast, so a dimension of
// 2147483648 raises an error instead of wrapping to a negative count.
int32_t checked_dim(py::ssize_t d, const char* name) {
    if (d > std::numeric_limits<int32_t>::max())
        value_error(std::string(name) + ": dimension " + std::to_string(d) + " exceeds 2147483647");
    return static_cast<int32_t>(d);
}

// Writes a shape the way Python prints a tuple: "(5, 3)" for a matrix, "(5,)" with its trailing
// comma for a vector and "()" for a scalar.
std::string shape_of(const DArray& a) {
    std::string s = "(";
    for (py::ssize_t d = 0; d < a.ndim(); ++d) s += (d ? ", " : "") + std::to_string(a.shape(d));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// Stops at the first NaN or infinity and reports its index. The caller must already have checked
// that v holds n entries.
void require_finite(const double* v, int64_t n, const char* name) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            value_error(std::string(name) + ": expected finite values, found " + std::to_string(v[i]) + " at index " +
                        std::to_string(i));
}

// A one-dimensional array of exactly n entries.
void require_vector(const DArray& a, int64_t n, const char* name, const char* what) {
    // Both tests are needed: an array of shape (n, 1) also has n elements, but is rejected for its
    // second dimension.
    if (a.ndim() != 1 || a.size() != n)
        value_error(std::string(name) + ": expected a one-dimensional array of " + std::to_string(n) + " " + what +
                    ", got shape " + shape_of(a));
}

// Targets that are finite and that the objective accepts.
void check_targets(const Params& prm, const double* y, int64_t n, const char* name) {
    // Finiteness comes first, so valid_target is asked about finite values only.
    require_finite(y, n, name);
    const Objective objective = objective_for(prm, 0);
    for (int64_t i = 0; i < n; ++i)
        if (!valid_target(objective, y[i]))
            value_error(std::string(name) + ": expected " + target_rule(objective) + ", found " +
                        std::to_string(y[i]) + " at index " + std::to_string(i));
}

}  // namespace

// Extra columns are allowed: with n_features = 4, a 10 x 6 matrix passes and gives n = 10, p = 6.
// p is the width of the array itself, not n_features, because it is the distance between rows in
// the flat buffer. A matrix with no rows passes too.
void scoring_shape(const Booster& b, const DArray& X, int32_t& n, int32_t& p) {
    if (X.ndim() != 2)
        value_error("X: expected a two-dimensional array with at least " + std::to_string(b.n_features) +
                    " columns, got " + std::to_string(X.ndim()) + " dimension(s)");
    n = checked_dim(X.shape(0), "X");
    p = checked_dim(X.shape(1), "X");
    if (p < b.n_features)
        value_error("X: expected at least " + std::to_string(b.n_features) + " columns, got " + std::to_string(p));
}

void check_training_input(const Booster& b, const DArray& X, const DArray& y, const DArray& sample_weight,
                          int32_t& n, int32_t& p) {
    if (X.ndim() != 2)
        value_error("X: expected a two-dimensional array, got " + std::to_string(X.ndim()) + " dimension(s)");
    n = checked_dim(X.shape(0), "X");
    p = checked_dim(X.shape(1), "X");
    // At least one row is also what lets check_validation take the maximum of the training
    // targets.
    if (n < 1 || p < 1)
        value_error("X: expected at least one row and one column, got shape (" + std::to_string(n) + ", " +
                    std::to_string(p) + ")");
    // The length must be settled before check_targets reads n entries through the raw pointer.
    require_vector(y, n, "y", "targets (one per row of X)");
    const Params& prm = b.params;
    check_targets(prm, y.data(), n, "y");
    // An empty array means unweighted training.
    if (sample_weight.size() != 0) {
        require_vector(sample_weight, n, "sample_weight", "weights (one per row of X) or an empty array");
        require_finite(sample_weight.data(), n, "sample_weight");
    }
    if (!std::isfinite(prm.learning_rate))
        value_error("learning_rate: expected a finite value, got " + std::to_string(prm.learning_rate));
    // Written as a negated comparison so that NaN, for which every comparison is false, is
    // rejected as well.
    if (!(prm.reg_lambda >= 0.0))
        value_error("reg_lambda: expected a value >= 0, got " + std::to_string(prm.reg_lambda));
    if (prm.max_bins > 65536)
        value_error("max_bins: expected at most 65536, got " + std::to_string(prm.max_bins));
    if (!prm.monotone.empty() && static_cast<int64_t>(prm.monotone.size()) != p)
        value_error("monotone: expected an empty list or one entry per column (" + std::to_string(p) + "), got " +
                    std::to_string(prm.monotone.size()));
    if (!prm.categorical.empty() && static_cast<int64_t>(prm.categorical.size()) != p)
        value_error("categorical: expected an empty list or one entry per column (" + std::to_string(p) +
                    "), got " + std::to_string(prm.categorical.size()));
    // alpha is tested only for the two losses that use it; with another objective an out-of-range
    // alpha does not stop training.
    const Objective objective = objective_for(prm, 0);
    const bool uses_alpha = std::holds_alternative<Huber>(objective) || std::holds_alternative<Quantile>(objective);
    if (uses_alpha && !(prm.alpha >= 0.0 && prm.alpha <= 1.0))
        value_error("alpha: expected a value in [0, 1] with the Huber or quantile loss, got " +
                    std::to_string(prm.alpha));
    if (b.multiclass() && prm.max_lineage >= 1)
        value_error("max_lineage: the lineage builder cannot be combined with objective=2 (multiclass); "
                    "use max_lineage=0 or another objective");
    // A monotone list of zeros constrains nothing, so it is accepted together with the lineage
    // builder.
    if (prm.max_lineage >= 1 && std::any_of(prm.monotone.begin(), prm.monotone.end(), [](int32_t m) { return m != 0; }))
        value_error("max_lineage: the lineage builder applies no monotone constraints; use max_lineage=0 with a "
                    "nonzero monotone list, or drop the constraints");
}

// Call this after check_training_input, with the p and n it produced: y must hold n >= 1 finite
// targets. If just one of the two validation arrays is empty, the early return is not taken and
// the tests below apply.
void check_validation(const Booster& b, const DArray& X_val, const DArray& y_val, int32_t p, const DArray& y,
                      int32_t n) {
    if (X_val.size() == 0 && y_val.size() == 0) return;
    if (y_val.ndim() != 1)
        value_error("y_val: expected a one-dimensional array, got shape " + shape_of(y_val));
    if (y_val.size() > std::numeric_limits<int32_t>::max()) value_error("y_val: too many validation rows");
    if (X_val.ndim() != 2 || X_val.shape(1) != p || X_val.shape(0) != y_val.size())
        value_error("X_val: expected a two-dimensional array of shape (" + std::to_string(y_val.size()) + ", " +
                    std::to_string(p) + "), one row per y_val entry with the training column count, got shape " +
                    shape_of(X_val));
    check_targets(b.params, y_val.data(), y_val.size(), "y_val");
    if (!b.multiclass()) return;
    // The class count follows from the largest training label: labels 0, 1 and 2 give K = 3, so a
    // validation label of 3 is refused.
    const double y_max = *std::max_element(y.data(), y.data() + n);
    check_labels_below(y_val, y_val.size(), class_label(y_max) + 1, "y_val");
}

// The comparison is negated so that NaN fails as well. With K = 3, a label of 2 passes and 3
// raises the error.
void check_labels_below(const DArray& y, int64_t n, int32_t K, const char* name) {
    for (int64_t i = 0; i < n; ++i)
        if (!(y.data()[i] < K))
            value_error(std::string(name) + ": expected multiclass labels in [0, " + std::to_string(K) + "), got " +
                        std::to_string(y.data()[i]) + " at index " + std::to_string(i));
}

}  // namespace nimbrel::bindings
