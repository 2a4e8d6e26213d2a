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
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bindings/arrays.h"
#include "bindings/checks.h"
#include "bindings/register.h"
#include "model/booster.h"

namespace py = pybind11;
using nimbrel::Booster;
using nimbrel::Params;
using nimbrel::bindings::check_labels_below;
using nimbrel::bindings::check_training_input;
using nimbrel::bindings::check_validation;
using nimbrel::bindings::DArray;
using nimbrel::bindings::scoring_shape;
using nimbrel::bindings::to_array;
using nimbrel::bindings::value_error;

namespace {

// The 18 constructor parameters, in constructor order.
std::unique_ptr<Booster> make_booster(int32_t n_estimators, double learning_rate, int32_t max_depth, int32_t max_bins,
                                      double reg_lambda, int32_t min_samples, int32_t n_screen, double subsample,
                                      double colsample, uint32_t seed, int32_t objective, int32_t fast_dir,
                                      int32_t loss, double alpha, int32_t clip, std::vector<int32_t> monotone,
                                      std::vector<int32_t> categorical, int32_t max_lineage) {
    // Most parameters are plain int32_t or double, so two swapped in the signature would still
    // compile. The order here must match the py::arg list of the constructor binding, params_tuple
    // and the indices read in booster_from_state.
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
    // The two lists arrive by value, so they can be moved into p, which is itself moved into the
    // Booster.
    p.monotone = std::move(monotone);
    p.categorical = std::move(categorical);
    p.max_lineage = max_lineage;
    return std::make_unique<Booster>(std::move(p));
}

// Position is the only link between a pickled value and its parameter: seed sits at index 9 and
// max_lineage at 17, where booster_from_state reads them. An added parameter must also change the
// size check of 18 there.
py::tuple params_tuple(const Params& p) {
    return py::make_tuple(p.n_estimators, p.learning_rate, p.max_depth, p.max_bins, p.reg_lambda, p.min_samples,
                          p.n_screen, p.subsample, p.colsample, p.seed, p.objective, p.fast_dir, p.loss, p.alpha,
                          p.clip, p.monotone, p.categorical, p.max_lineage);
}

// Pickled state: a tag, a version, the constructor parameters, the model
// bytes, the best iteration and the random engine (so that fit_more on a copy
// continues the same random stream as on the original).
constexpr const char* kPickleTag = "nimbrel_core.Booster";
// booster_from_state accepts exactly this number, so a change to the tuple's layout needs a new
// one; otherwise older states would be read by the wrong positions.
constexpr int kPickleVersion = 1;

// An object made with Booster.__new__ and never initialised has no C++
// Booster behind it (pybind11 would hand the methods unowned memory): every
// method takes its self through ``checked``, which refuses such an object.
template <class B>
B& live(py::handle self) {
    // The type check has to come before the cast: self is a bare handle, so pybind11 lets an
    // object of another type through, as in Booster.n_trees(3).
    if (!py::isinstance<Booster>(self)) throw py::type_error("expected a nimbrel_core.Booster as self");
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    // pybind11 marks the holder as constructed only once an initialiser has produced the Booster,
    // so this flag tells a finished object from one made by __new__ alone.
    const py::detail::value_and_holder v_h = inst->get_value_and_holder(py::detail::get_type_info(typeid(Booster)));
    if (!v_h.holder_constructed())
        throw py::type_error("Booster: the object was never initialised; create it with nimbrel_core.Booster(...)");
    // B may be const Booster, which gives read-only methods a const reference from the same
    // lookup.
    return *v_h.value_ptr<Booster>();
}

// A method body taking the Booster by reference, bound with its self checked by ``live``.
template <class R, class B, class... A>
auto checked(R (*body)(B&, A...)) {
    // The lambda spells out A... in its own signature, so pybind11 still converts each Python
    // argument to the type the body declares. Bodies are passed as +[](...) because R, B and A can
    // be deduced from a function pointer but not from a lambda.
    return [body](py::handle self, A... args) -> R { return body(live<B>(self), std::forward<A>(args)...); };
}

// Bound through py::pickle rather than checked, so it calls live itself; pickling an uninitialised
// object raises TypeError.
py::tuple booster_state(py::handle self) {
    const Booster& b = live<const Booster>(self);
    std::ostringstream engine;
    // The engine's stream operator writes its whole state as text, which the matching >> in
    // booster_from_state reads back.
    engine << b.rng;
    return py::make_tuple(kPickleTag, kPickleVersion, params_tuple(b.params), py::bytes(b.serialize()),
                          b.best_iteration, engine.str());
}

// The order of the tests matters: the size is checked before any element is indexed, and the tag
// is known to be a str before it is cast.
std::unique_ptr<Booster> booster_from_state(const py::tuple& state) {
    if (state.size() != 6 || !py::isinstance<py::str>(state[0]) || state[0].cast<std::string>() != kPickleTag)
        value_error("Booster.__setstate__: not a pickled nimbrel_core.Booster state");
    if (state[1].cast<int>() != kPickleVersion)
        value_error("Booster.__setstate__: unsupported state version " + py::str(state[1]).cast<std::string>());
    const py::tuple p = state[2].cast<py::tuple>();
    if (p.size() != 18) value_error("Booster.__setstate__: expected 18 parameters");
    std::unique_ptr<Booster> b = make_booster(
        p[0].cast<int32_t>(), p[1].cast<double>(), p[2].cast<int32_t>(), p[3].cast<int32_t>(), p[4].cast<double>(),
        p[5].cast<int32_t>(), p[6].cast<int32_t>(), p[7].cast<double>(), p[8].cast<double>(), p[9].cast<uint32_t>(),
        p[10].cast<int32_t>(), p[11].cast<int32_t>(), p[12].cast<int32_t>(), p[13].cast<double>(),
        p[14].cast<int32_t>(), p[15].cast<std::vector<int32_t>>(), p[16].cast<std::vector<int32_t>>(),
        p[17].cast<int32_t>());
    // The cast to std::string takes the bytes object's content unchanged, zero bytes included.
    const std::string bytes = state[3].cast<std::string>();
    b->deserialize(bytes.data(), bytes.size());
    // The best iteration and the engine are restored after deserialize, so the pickled values
    // stand whatever that call does to these members.
    b->best_iteration = state[4].cast<int32_t>();
    std::istringstream engine(state[5].cast<std::string>());
    engine >> b->rng;
    // Extraction reports malformed text through the stream's fail state, not by throwing, hence
    // the test afterwards. On an error the unique_ptr frees the half-restored Booster.
    if (!engine) value_error("Booster.__setstate__: damaged random engine state");
    return b;
}

// The round hook of a training call: first lets a pending signal (Ctrl-C)
// end training with its Python exception, then calls the user's callback
// with the round and the validation loss (None without early stopping).
nimbrel::RoundHook round_hook(const py::object& callback) {
    // Checked when the hook is made, so a bad callback is refused before the first round rather
    // than in the middle of training.
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
        throw py::type_error("callback: expected a callable taking (round, val_loss) or None");
    // Capturing by value gives the hook its own reference to the callback. The hook touches Python
    // objects, so it must run with the GIL held; the bindings here keep it during training.
    return [callback](int32_t round, bool has_loss, double loss) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        // Both branches are wrapped in py::object because the conditional needs one common type.
        // The callback's return value is ignored, while an exception it raises leaves the hook as
        // a C++ exception.
        if (!callback.is_none()) callback(round, has_loss ? py::object(py::float_(loss)) : py::object(py::none()));
    };
}

}  // namespace

PYBIND11_MODULE(nimbrel_core, m, py::multiple_interpreters::not_supported()) {
    // Module functions first, then the Booster class.
    nimbrel::bindings::register_encoding(m);

    // The holder type matches what make_booster and booster_from_state return, so pybind11 takes
    // over their pointer without a copy.
    py::class_<Booster, std::unique_ptr<Booster>> cls(m, "Booster");
    cls.def(py::init(&make_booster),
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
        checked(+[](Booster& b, const DArray& X, const DArray& y, const DArray& sample_weight, const DArray& X_val,
           const DArray& y_val, int32_t es_patience, double es_tol, const py::object& callback) {
            const nimbrel::RoundHook hook = round_hook(callback);
            // n and p stay unset until check_training_input fills them, so it must run before
            // check_validation and fit, which read them.
            int32_t n, p;
            check_training_input(b, X, y, sample_weight, n, p);
            check_validation(b, X_val, y_val, p, y, n);
            // NaN would make every round a non-improvement, infinity every round (or none) one.
            if (!std::isfinite(es_tol))
                value_error("es_tol: expected a finite improvement margin, got " + std::to_string(es_tol));
            // An omitted weight or validation array arrives here as the shared empty array, that
            // is, with size 0.
            b.fit(X.data(), n, p, y.data(), sample_weight.data(), sample_weight.size(), X_val.data(), X_val.size(),
                  y_val.data(), y_val.size(), es_patience, es_tol, hook);
        }),
        py::arg("X"), py::arg("y"), py::arg("sample_weight") = empty, py::arg("X_val") = empty,
        py::arg("y_val") = empty, py::arg("es_patience") = 0, py::arg("es_tol") = 0.0001,
        py::arg("callback") = py::none());
    cls.def(
        "fit_more",
        checked(+[](Booster& b, const DArray& X, const DArray& y, int32_t extra, const DArray& sample_weight,
           const py::object& callback) {
            const nimbrel::RoundHook hook = round_hook(callback);
            if (X.ndim() != 2)
                value_error("X: expected a two-dimensional array, got " + std::to_string(X.ndim()) +
                            " dimension(s)");
            // Nothing to add, or no trained model to extend: the call returns quietly, without
            // looking at y or sample_weight. The callback and the dimensions of X have already
            // been checked by then.
            if (extra < 1 || b.trees.empty()) return;
            int32_t n, p;
            check_training_input(b, X, y, sample_weight, n, p);
            if (p != b.n_features)
                value_error("X: expected " + std::to_string(b.n_features) +
                            " columns (the trained model's n_features), got " + std::to_string(p));
            if (b.multiclass() && b.n_classes < 1)
                value_error("fit_more: the model is multiclass but has no classes (n_classes is " +
                            std::to_string(b.n_classes) + ")");
            // The bound is the trained model's class count, not one derived from the new labels.
            if (b.multiclass()) check_labels_below(y, n, b.n_classes, "y");
            // The sum is taken in 64 bits because in 32 it could overflow before the comparison.
            // With 2147483000 trees, an extra of 647 just passes and 648 is refused.
            if (static_cast<int64_t>(b.trees.size()) + extra > std::numeric_limits<int32_t>::max())
                value_error("extra: the model would hold more than 2147483647 trees");
            b.fit_more(X.data(), n, p, y.data(), extra, sample_weight.data(), sample_weight.size(), hook);
        }),
        py::arg("X"), py::arg("y"), py::arg("extra"), py::arg("sample_weight") = empty,
        py::arg("callback") = py::none());
    cls.def("n_trees", checked(+[](const Booster& b) { return b.n_trees(); }));
    cls.def("best_iteration", checked(+[](const Booster& b) { return b.best_iteration; }));

    cls.def("predict_raw", checked(+[](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        // A multiclass model gives one row per sample and one column per class; other models give
        // a flat array of n values. Both arrays start uninitialised, so predict_raw has to write
        // every entry.
        if (b.multiclass()) {
            DArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(b.n_classes)});
            b.predict_raw(X.data(), n, p, out.mutable_data());
            return out;
        }
        DArray out(static_cast<py::ssize_t>(n));
        b.predict_raw(X.data(), n, p, out.mutable_data());
        return out;
    }));
    cls.def("predict_proba", checked(+[](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        // A model that is not multiclass still gets two columns, so the result is two-dimensional
        // in both cases.
        const py::ssize_t cols = b.multiclass() ? b.n_classes : 2;
        DArray out({static_cast<py::ssize_t>(n), cols});
        b.predict_proba(X.data(), n, p, out.mutable_data());
        return out;
    }));
    cls.def("feature_importances", checked(+[](const Booster& b) { return to_array(b.feature_importances()); }));
    cls.def("coefficient_importances",
            checked(+[](const Booster& b) { return to_array(b.coefficient_importances()); }));
    cls.def("interaction_importances", checked(+[](const Booster& b) {
        // A negative feature count is raised to 0, which yields a 0 x 0 array instead of an
        // invalid shape. The copy below checks no bounds, so the vector must not hold more than nf
        // * nf values.
        const py::ssize_t nf = std::max<int32_t>(b.n_features, 0);
        DArray out({nf, nf});
        const std::vector<double> v = b.interaction_importances();
        std::copy(v.begin(), v.end(), out.mutable_data());
        return out;
    }));
    cls.def("explain", checked(+[](const Booster& b, const DArray& X) {
        int32_t n, p;
        scoring_shape(b, X, n, p);
        DArray out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(p)});
        b.explain(X.data(), n, p, out.mutable_data());
        return out;
    }));
    // Returned as bytes because pybind11 would decode a plain std::string as UTF-8, which binary
    // model data need not be.
    cls.def("serialize", checked(+[](const Booster& b) { return py::bytes(b.serialize()); }));
    cls.def(py::pickle(&booster_state, &booster_from_state));
    cls.def("deserialize", checked(+[](Booster& b, const py::bytes& data) {
        char* buf = nullptr;
        py::ssize_t len = 0;
        // Asking for the length as well allows zero bytes inside the data; on failure Python's
        // error is already set and is passed on.
        if (PyBytes_AsStringAndSize(data.ptr(), &buf, &len) != 0) throw py::error_already_set();
        // Copy first: the reader works on its own buffer.
        const std::string copy(buf, static_cast<size_t>(len));
        b.deserialize(copy.data(), copy.size());
    }));
}
