// Test access to bin construction.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "binning/bins.h"
#include "bindings/arrays.h"
#include "bindings/internals.h"

namespace py = pybind11;

namespace nimbrel::internals {

namespace {

using bindings::DArray;

// The comparison comes before the narrowing cast, so an oversized dimension raises an error and
// does not wrap.
int32_t checked_dim(py::ssize_t d) {
    if (d > std::numeric_limits<int32_t>::max())
        throw py::value_error("X: dimension " + std::to_string(d) + " exceeds 2147483647");
    return static_cast<int32_t>(d);
}

// Bins the same matrix twice, with and without stored codes, and returns both sets of codes and
// bin values so that a test can compare the two routes.
py::dict bins_of(const DArray& X, int32_t max_bins, const std::vector<int32_t>& categorical) {
    if (X.ndim() != 2)
        throw py::value_error("X: expected a two-dimensional array, got " + std::to_string(X.ndim()) +
                              " dimension(s)");
    const int32_t n = checked_dim(X.shape(0));
    const int32_t p = checked_dim(X.shape(1));
    Bins bins = precompute_bins(X.data(), n, p, max_bins, categorical);

    // Row-major (n x p), like X.
    py::array_t<uint16_t> codes({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(p)});
    uint16_t* dst = codes.mutable_data();
    // Codes are read a column at a time and written in row order: with p = 3, row 1 of column 2
    // lands at 1 * 3 + 2 = 5.
    for (int32_t j = 0; j < p; ++j)
        for (int32_t i = 0; i < n; ++i) dst[static_cast<int64_t>(i) * p + j] = bins.codes_of(j)[i];

    // The codes training uses: from a record built without codes, each value
    // coded from the edges on its own.
    const Bins lean = precompute_bins(X.data(), n, p, max_bins, categorical, /*codes=*/false);
    py::array_t<uint16_t> recoded({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(p)});
    uint16_t* rec = recoded.mutable_data();
    // The counter is 64-bit because n * p can exceed the int32 range. i % p recovers the column: i
    // = 5 with p = 3 is column 2. With p = 0 the loop body never runs, so there is no division by
    // zero.
    for (int64_t i = 0; i < static_cast<int64_t>(n) * p; ++i)
        rec[i] = bin_code(lean, static_cast<int32_t>(i % p), X.data()[i]);

    py::dict out;
    out["bin_codes"] = codes;
    out["codes_from_edges"] = recoded;
    out["lean_bin_values"] = py::cast(lean.bin_values);
    out["edges"] = py::cast(bins.edges);
    out["bin_values"] = py::cast(bins.bin_values);
    // Copied into a vector of bool so that Python receives a list of True and False.
    out["has_missing"] = py::cast(std::vector<bool>(bins.has_missing.begin(), bins.has_missing.end()));
    return out;
}

// Takes its argument by value, so the list can be handed on by move once it has been checked.
std::vector<double> unique_sorted_checked(std::vector<double> values) {
    // Sorting needs a strict weak order, which NaN breaks.
    for (double v : values)
        if (std::isnan(v)) throw py::value_error("values: expected no NaN");
    return unique_sorted(std::move(values));
}

}  // namespace

void register_binning(py::module_& m) {
    m.def("precompute_bins", &bins_of, py::arg("X"), py::arg("max_bins"),
          py::arg("categorical") = std::vector<int32_t>{});
    m.def("unique_sorted", &unique_sorted_checked, py::arg("values"));
}

}  // namespace nimbrel::internals
