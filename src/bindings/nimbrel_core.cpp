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
#include "bindings/checks.h"
#include "bindings/register.h"
#include "model/booster.h"
#include "model/objectives.h"
#include "persist/model_bytes.h"

namespace py = pybind11;
using nimbrel::Booster;
using nimbrel::Params;
using nimbrel::bindings::check_training_input;
using nimbrel::bindings::check_validation;
using nimbrel::bindings::DArray;
using nimbrel::bindings::scoring_shape;
using nimbrel::bindings::to_array;
using nimbrel::bindings::value_error;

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
            check_validation(b, X_val, y_val, p, y, n);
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
