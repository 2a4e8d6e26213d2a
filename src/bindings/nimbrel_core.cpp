// Python module nimbrel_core: argument conversion and input checks only;
// every algorithm lives in the model, tree, prediction, persistence and
// encoding sources.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "bindings/arrays.h"
#include "bindings/register.h"
#include "model/booster.h"
#include "model/objectives.h"
#include "persist/model_bytes.h"

namespace py = pybind11;
using nimbrel::Booster;
using nimbrel::Params;
using nimbrel::bindings::DArray;
using nimbrel::bindings::to_array;
using nimbrel::bindings::value_error;

namespace {

int32_t checked_dim(py::ssize_t d, const char* name) {
    if (d > std::numeric_limits<int32_t>::max())
        value_error(std::string(name) + ": dimension " + std::to_string(d) + " exceeds 2147483647");
    return static_cast<int32_t>(d);
}

// Shape of a matrix that is routed through the trees: two-dimensional with
// at least n_features columns.
void scoring_shape(const Booster& b, const DArray& X, int32_t& n, int32_t& p) {
    if (X.ndim() != 2)
        value_error("X: expected a two-dimensional array with at least " + std::to_string(b.n_features) +
                    " columns, got " + std::to_string(X.ndim()) + " dimension(s)");
    n = checked_dim(X.shape(0), "X");
    p = checked_dim(X.shape(1), "X");
    if (p < b.n_features)
        value_error("X: expected at least " + std::to_string(b.n_features) + " columns, got " + std::to_string(p));
}

void require_finite(const double* v, int64_t n, const char* name) {
    for (int64_t i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            value_error(std::string(name) + ": expected finite values, found " + std::to_string(v[i]) + " at index " +
                        std::to_string(i));
}

// Checks shared by fit and fit_more on the training matrix, targets, weights
// and the parameters whose validity depends on the data. Nothing is changed.
void check_training_input(const Booster& b, const DArray& X, const DArray& y, const DArray& sample_weight,
                          int32_t& n, int32_t& p) {
    if (X.ndim() != 2)
        value_error("X: expected a two-dimensional array, got " + std::to_string(X.ndim()) + " dimension(s)");
    n = checked_dim(X.shape(0), "X");
    p = checked_dim(X.shape(1), "X");
    if (n < 1 || p < 1)
        value_error("X: expected at least one row and one column, got shape (" + std::to_string(n) + ", " +
                    std::to_string(p) + ")");
    if (y.size() < n)
        value_error("y: expected at least " + std::to_string(n) + " targets (one per row of X), got " +
                    std::to_string(y.size()));
    require_finite(y.data(), n, "y");
    if (sample_weight.size() == n) require_finite(sample_weight.data(), n, "sample_weight");
    const Params& prm = b.params;
    if (prm.max_bins > 65536)
        value_error("max_bins: expected at most 65536, got " + std::to_string(prm.max_bins));
    if (!prm.monotone.empty() && static_cast<int64_t>(prm.monotone.size()) != p)
        value_error("monotone: expected an empty list or one entry per column (" + std::to_string(p) + "), got " +
                    std::to_string(prm.monotone.size()));
    if (!prm.categorical.empty() && static_cast<int64_t>(prm.categorical.size()) != p)
        value_error("categorical: expected an empty list or one entry per column (" + std::to_string(p) +
                    "), got " + std::to_string(prm.categorical.size()));
    const bool regression = prm.objective != 0 && prm.objective != 2;
    if (regression && prm.loss != 0 && !(prm.alpha >= 0.0 && prm.alpha <= 1.0))
        value_error("alpha: expected a value in [0, 1] with the Huber or quantile loss, got " +
                    std::to_string(prm.alpha));
    if (prm.objective == 2 && prm.max_lineage >= 1)
        value_error("max_lineage: the lineage builder cannot be combined with objective=2 (multiclass); "
                    "use max_lineage=0 or another objective");
}

// Number of classes a multiclass fit on y would use.
int32_t multiclass_count(const DArray& y, int32_t n) {
    double y_max = y.data()[0];
    for (int32_t i = 1; i < n; ++i) y_max = std::max(y_max, y.data()[i]);
    if (!(y_max > -1.0 && y_max < nimbrel::kMaxClasses))
        value_error("y: multiclass labels must be class indices with the largest in (-1, " +
                    std::to_string(nimbrel::kMaxClasses) + "), got largest label " + std::to_string(y_max));
    return nimbrel::class_label(y_max) + 1;
}

}  // namespace

PYBIND11_MODULE(nimbrel_core, m, py::multiple_interpreters::not_supported()) {
    // Module functions first, then the Booster class.
    nimbrel::bindings::register_encoding(m);

    py::class_<Booster, std::unique_ptr<Booster>> cls(m, "Booster");
    cls.def(py::init([](int32_t n_estimators, double learning_rate, int32_t max_depth, int32_t max_bins,
                        double reg_lambda, int32_t min_samples, int32_t n_screen, double subsample,
                        double colsample, uint32_t seed, int32_t objective, int32_t fast_dir, int32_t loss,
                        double alpha, int32_t clip, std::vector<int32_t> monotone,
                        std::vector<int32_t> categorical, int32_t max_lineage) {
                Params p;
                p.n_estimators = n_estimators;
                p.learning_rate = learning_rate;
                p.max_depth = max_depth;
                p.max_bins = max_bins;
                p.reg_lambda = reg_lambda;
                p.min_samples = min_samples;
                p.n_screen = n_screen;
                p.subsample = subsample;
                p.colsample = colsample;
                p.seed = seed;
                p.objective = objective;
                p.fast_dir = fast_dir;
                p.loss = loss;
                p.alpha = alpha;
                p.clip = clip;
                p.monotone = std::move(monotone);
                p.categorical = std::move(categorical);
                p.max_lineage = max_lineage;
                return std::make_unique<Booster>(std::move(p));
            }),
            py::arg("n_estimators") = 60, py::arg("learning_rate") = 0.12, py::arg("max_depth") = 4,
            py::arg("max_bins") = 64, py::arg("reg_lambda") = 1.0, py::arg("min_samples") = 10,
            py::arg("n_screen") = -1, py::arg("subsample") = 1.0, py::arg("colsample") = 1.0,
            py::arg("seed") = static_cast<uint32_t>(42), py::arg("objective") = 0, py::arg("fast_dir") = 1,
            py::arg("loss") = 0, py::arg("alpha") = 0.9, py::arg("clip") = 0,
            py::arg("monotone") = py::list(), py::arg("categorical") = py::list(), py::arg("max_lineage") = 0);

    // Empty float64 arrays shared as the defaults of the optional arrays.
    const DArray empty(0);
    cls.def(
        "fit",
        [](Booster& b, const DArray& X, const DArray& y, const DArray& sample_weight, const DArray& X_val,
           const DArray& y_val, int32_t es_patience, double es_tol) {
            int32_t n, p;
            check_training_input(b, X, y, sample_weight, n, p);
            if (X_val.size() % p != 0)
                value_error("X_val: expected a size that is a multiple of the column count " + std::to_string(p) +
                            ", got " + std::to_string(X_val.size()) + " values");
            if (X_val.size() / p != y_val.size())
                value_error("X_val: expected as many rows as y_val has targets (" + std::to_string(y_val.size()) +
                            "), got " + std::to_string(X_val.size() / p));
            if (y_val.size() > std::numeric_limits<int32_t>::max())
                value_error("y_val: too many validation rows");
            if (b.params.objective == 2) {
                const int32_t K = multiclass_count(y, n);
                for (py::ssize_t i = 0; i < y_val.size(); ++i) {
                    const int32_t L = nimbrel::class_label(y_val.data()[i]);
                    if (!std::isfinite(y_val.data()[i]) || L < 0 || L >= K)
                        value_error("y_val: expected multiclass labels in [0, " + std::to_string(K) + "), got " +
                                    std::to_string(y_val.data()[i]) + " at index " + std::to_string(i));
                }
            }
            b.fit(X.data(), n, p, y.data(), sample_weight.data(), sample_weight.size(), X_val.data(), X_val.size(),
                  y_val.data(), y_val.size(), es_patience, es_tol);
        },
        py::arg("X"), py::arg("y"), py::arg("sample_weight") = empty, py::arg("X_val") = empty,
        py::arg("y_val") = empty, py::arg("es_patience") = 0, py::arg("es_tol") = 0.0001);
    cls.def(
        "fit_more",
        [](Booster& b, const DArray& X, const DArray& y, int32_t extra, const DArray& sample_weight) {
            if (X.ndim() != 2)
                value_error("X: expected a two-dimensional array, got " + std::to_string(X.ndim()) +
                            " dimension(s)");
            if (extra < 1 || b.trees.empty()) return;
            int32_t n, p;
            check_training_input(b, X, y, sample_weight, n, p);
            if (p != b.n_features)
                value_error("X: expected " + std::to_string(b.n_features) +
                            " columns (the trained model's n_features), got " + std::to_string(p));
            if (b.multiclass() && b.n_classes < 1)
                value_error("fit_more: the model is multiclass but has no classes (n_classes is " +
                            std::to_string(b.n_classes) + ")");
            b.fit_more(X.data(), n, p, y.data(), extra, sample_weight.data(), sample_weight.size());
        },
        py::arg("X"), py::arg("y"), py::arg("extra"), py::arg("sample_weight") = empty);
    cls.def("n_trees", &Booster::n_trees);
    cls.def("best_iteration", [](const Booster& b) { return b.best_iteration; });

    cls.def("predict_raw", [](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        if (b.multiclass()) {
            DArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(b.n_classes)});
            b.predict_raw(X.data(), n, p, out.mutable_data());
            return out;
        }
        DArray out(static_cast<py::ssize_t>(n));
        b.predict_raw(X.data(), n, p, out.mutable_data());
        return out;
    });
    cls.def("predict_proba", [](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        const py::ssize_t cols = b.multiclass() ? b.n_classes : 2;
        DArray out({static_cast<py::ssize_t>(n), cols});
        b.predict_proba(X.data(), n, p, out.mutable_data());
        return out;
    });
    cls.def("feature_importances", [](const Booster& b) { return to_array(b.feature_importances()); });
    cls.def("coefficient_importances", [](const Booster& b) { return to_array(b.coefficient_importances()); });
    cls.def("interaction_importances", [](const Booster& b) {
        const py::ssize_t nf = std::max<int32_t>(b.n_features, 0);
        DArray out({nf, nf});
        const std::vector<double> v = b.interaction_importances();
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    });
    cls.def("explain", [](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        DArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(p)});
        b.explain(X.data(), n, p, out.mutable_data());
        return out;
    });
    cls.def("serialize", [](const Booster& b) { return py::bytes(b.serialize()); });
    cls.def("deserialize", [](Booster& b, const py::bytes& data) {
        char* buf = nullptr;
        py::ssize_t len = 0;
        if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
        // Copy first: the reader works on its own buffer.
        const std::string copy(buf, static_cast<size_t>(len));
        b.deserialize(copy.data(), copy.size());
    });
}
