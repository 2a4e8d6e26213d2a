// Test hooks for the objectives: gradient kernels, the Huber threshold, the
// quantile leaf refit and the validation losses.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bindings/arrays.h"
#include "bindings/internals.h"
#include "objective/objective.h"
#include "tree/node.h"

namespace py = pybind11;

namespace nimbrel::internals {

namespace {

using bindings::DArray;
using bindings::to_array;
using bindings::value_error;

// Sets only the fields that the hooks vary; the rest of Params keeps its defaults.
Objective objective_of(int32_t objective, int32_t loss, double alpha, int32_t n_classes) {
    Params prm;
    prm.objective = objective;
    prm.loss = loss;
    prm.alpha = alpha;
    return objective_for(prm, n_classes);
}

// Number of raw scores per row. n_classes counts only for objective 2; for any other objective it
// is ignored, even when it is below 1.
int32_t outputs_of(int32_t objective, int32_t n_classes) {
    if (objective != 2) return 1;
    if (n_classes < 1) value_error("n_classes: expected at least 1, got " + std::to_string(n_classes));
    return n_classes;
}

// The sign is tested first, because a negative index cast to size_t would become a huge number.
// Repeated indices and an empty list are accepted.
void check_rows(const std::vector<int32_t>& rows, size_t n) {
    for (int32_t r : rows)
        if (r < 0 || static_cast<size_t>(r) >= n) value_error("rows: index " + std::to_string(r) + " outside X");
}

}  // namespace

void register_objective(py::module_& m) {
    m.def(
        "huber_threshold",
        [](const DArray& y, const DArray& raw, double alpha) {
            // The row count comes from raw; y may be longer, and its extra entries are not
            // counted.
            const int32_t n = static_cast<int32_t>(raw.size());
            if (n < 1 || y.size() < n) value_error("y, raw: expected at least one row and one target per row");
            // The negated range test also rejects NaN.
            if (!(alpha >= 0.0 && alpha <= 1.0)) value_error("alpha: expected a value in [0, 1]");
            std::vector<double> scratch;
            return huber_threshold(y.data(), raw.data(), n, alpha, scratch);
        },
        py::arg("y"), py::arg("raw"), py::arg("alpha"));

    // (grad, hess) of the objective at `raw` (n x n_classes for multiclass).
    m.def(
        "compute_gradients",
        [](const DArray& y, const DArray& raw, int32_t objective, int32_t loss, double alpha, int32_t n_classes) {
            const int32_t K = outputs_of(objective, n_classes);
            const int32_t n = static_cast<int32_t>(y.size());
            // The product is formed in ssize_t, so it does not overflow 32 bits. Four targets and
            // three classes need 12 entries.
            if (raw.size() != static_cast<py::ssize_t>(n) * K) value_error("raw: expected len(y) * n_classes entries");
            // This is the case in which the Huber loss is selected: loss 1 with an objective other
            // than 0 and 2. Elsewhere alpha is not checked, and an empty y is allowed.
            if (objective != 0 && objective != 2 && loss == 1 && (n < 1 || !(alpha >= 0.0 && alpha <= 1.0)))
                value_error("alpha: expected a value in [0, 1] and at least one row for the Huber loss");
            // hess takes its length from grad, so grad has to be declared first. For multiclass
            // both hold n * K entries, the same number as raw.
            std::vector<double> grad(static_cast<size_t>(n) * K), hess(grad.size());
            GradientScratch scratch;
            gradients(objective_of(objective, loss, alpha, K), y.data(), n, raw.data(), grad.data(), hess.data(),
                      scratch);
            return py::make_tuple(to_array(grad), to_array(hess));
        },
        py::arg("y"), py::arg("raw"), py::arg("objective"), py::arg("loss") = 0, py::arg("alpha") = 0.9,
        py::arg("n_classes") = 1);

    // Refit of a tree that is one leaf (threshold None) or one split on
    // feature 0 at `threshold`; returns the value of every node.
    m.def(
        "quantile_refit",
        [](const DArray& X, const DArray& y, const DArray& raw, const std::vector<int32_t>& rows, double alpha,
           py::object threshold, std::vector<double> values) {
            // The column test guarantees that feature 0, which the split uses, exists.
            if (X.ndim() != 2 || X.shape(1) < 1) value_error("X: expected a two-dimensional array with columns");
            if (!(alpha >= 0.0 && alpha <= 1.0)) value_error("alpha: expected a value in [0, 1]");
            const size_t n = static_cast<size_t>(X.shape(0));
            if (static_cast<size_t>(y.size()) < n || static_cast<size_t>(raw.size()) < n)
                value_error("y, raw: expected one entry per row of X");
            // Must run before the refit, which receives these indices as a bare pointer and a
            // count.
            check_rows(rows, n);
            Tree tree(1);
            if (!threshold.is_none()) {
                // The root stays at index 0 and its children take 1 and 2, which is also the order
                // of the values passed in and returned.
                tree.resize(3);
                tree[0].is_leaf = false;
                tree[0].kind = 1;
                tree[0].feature = 0;
                tree[0].threshold = threshold.cast<double>();
                tree[0].nan_right = 1;
                tree[0].left = 1;
                tree[0].right = 2;
            }
            // The list is empty, or has one entry for a single leaf and three for a split. When it
            // is empty, the nodes keep their default values.
            if (!values.empty() && values.size() != tree.size()) value_error("values: expected one per node");
            // Values are stored before the refit, so a node that the refit does not change comes
            // back with the value given here.
            for (size_t j = 0; j < values.size(); ++j) tree[j].value = values[j];
            // RoundRows borrows the storage of rows, which lives until this call returns.
            Quantile{alpha, true}.refit_leaves(tree, Directions(), X.data(), static_cast<int32_t>(X.shape(1)),
                                               y.data(), raw.data(),
                                               RoundRows{rows.data(), static_cast<int32_t>(rows.size()), nullptr});
            std::vector<double> out;
            // Every node is reported, the root of a split included, so a test can also see which
            // values stayed as they were.
            for (const Node& nd : tree) out.push_back(nd.value);
            return out;
        },
        py::arg("X"), py::arg("y"), py::arg("raw"), py::arg("rows"), py::arg("alpha"),
        py::arg("threshold") = py::none(), py::arg("values") = std::vector<double>());

    m.def(
        "validation_loss",
        [](const DArray& val_raw, const DArray& y_val, int32_t objective, int32_t n_classes) {
            const int32_t K = outputs_of(objective, n_classes);
            const int32_t n = static_cast<int32_t>(y_val.size());
            if (val_raw.size() != static_cast<py::ssize_t>(n) * K)
                value_error("val_raw: expected len(y_val) * n_classes entries");
            // Only multiclass targets are labels. Each must name one of the K score columns: with
            // K = 3, label 2 is accepted and label 3 is refused.
            if (objective == 2)
                for (int32_t i = 0; i < n; ++i) {
                    const int32_t L = class_label(y_val.data()[i]);
                    if (L < 0 || L >= K) value_error("y_val: label outside [0, n_classes)");
                }
            // This hook has no loss or alpha argument, so fixed values fill those two places.
            return validation_loss(objective_of(objective, 0, 0.9, K), val_raw.data(), y_val.data(), n);
        },
        py::arg("val_raw"), py::arg("y_val"), py::arg("objective"), py::arg("n_classes") = 1);
}

}  // namespace nimbrel::internals
