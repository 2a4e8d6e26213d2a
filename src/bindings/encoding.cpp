// Bindings of the data-preparation functions: argument conversion and input
// checks; the algorithms live in encoding/.
#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <string>

#include "bindings/arrays.h"
#include "bindings/register.h"
#include "encoding/folds.h"
#include "encoding/target_encoding.h"

namespace py = pybind11;

namespace nimbrel::bindings {

namespace {

// First dimension of a row array as a 32-bit row count; the flat buffer must
// hold at least that many elements (a later dimension of 0 does not).
int32_t row_count(const py::array& a, const char* name) {
    // A scalar has no first dimension, so this test must precede shape(0).
    if (a.ndim() < 1) value_error(std::string(name) + ": expected an array with at least one dimension, got a scalar");
    const py::ssize_t d = a.shape(0);
    if (d > std::numeric_limits<int32_t>::max())
        value_error(std::string(name) + ": " + std::to_string(d) + " rows exceed 2147483647");
    return static_cast<int32_t>(d);
}

// Compares the total element count, not the shape: for need = 5, shape (5, 2) passes with 10
// elements and shape (5, 0) fails with none.
void require_size(const py::array& a, py::ssize_t need, const char* name) {
    if (a.size() < need)
        value_error(std::string(name) + ": expected at least " + std::to_string(need) + " elements, got " +
                    std::to_string(a.size()));
}

// A one-dimensional array of exactly n entries: one per row of codes, so that
// a longer array (another column's, another table's) is not read in part.
void require_rows(const py::array& a, int32_t n, const char* name) {
    // The dimension test refuses an array of shape (n, 1), whose size alone would match.
    if (a.ndim() != 1 || a.size() != n)
        value_error(std::string(name) + ": expected a one-dimensional array of " + std::to_string(n) +
                    " entries (one per code), got " + std::to_string(a.ndim()) + " dimension(s) and " +
                    std::to_string(a.size()) + " entries");
}

}  // namespace

// Each binding finishes its checks, allocates its NumPy results and lets the algorithm write
// straight into their buffers, so nothing is copied on the way back to Python.
void register_encoding(py::module_& m) {
    m.def(
        "make_folds",
        [](const DArray& y, int32_t nf, uint32_t seed, bool stratified) {
            const int32_t n = row_count(y, "y");
            // Without stratification y may be an array of shape (5, 0), which still counts as five
            // rows; a stratified split needs an element for each row.
            if (stratified) require_size(y, n, "y");
            IArray out(static_cast<py::ssize_t>(n));
            make_folds(y.data(), n, nf, seed, stratified, out.mutable_data());
            return out;
        },
        py::arg("y"), py::arg("nf"), py::arg("seed"), py::arg("stratified"));

    m.def(
        "te_fit_transform",
        [](const LArray& codes, const DArray& y, const IArray& folds, int32_t K, int32_t nf) {
            if (K < 0) value_error("K: expected a non-negative number of categories, got " + std::to_string(K));
            if (nf < 0) value_error("nf: expected a non-negative number of folds, got " + std::to_string(nf));
            // One factor is widened before multiplying. Both are non-negative and below 2^31 at
            // this point, so the product stays below 2^62 and cannot overflow before it is
            // compared with the limit.
            const int64_t cells = static_cast<int64_t>(K) * nf;
            if (cells >= (int64_t(1) << 60))
                value_error("K, nf: K * nf = " + std::to_string(cells) +
                            " category-fold cells, expected fewer than 2^60");
            const int32_t n = row_count(codes, "codes");
            // n came from the leading dimension alone, so codes is checked against its own row
            // count: shape (5, 2) gives n = 5 but is refused here.
            require_rows(codes, n, "codes");
            require_rows(y, n, "y");
            require_rows(folds, n, "folds");
            const int32_t* f = folds.data();
            // Fold numbers are tested before the encoder receives them. With nf = 0 no fold number
            // is valid, so any row raises the error, while an input without rows passes.
            for (int32_t i = 0; i < n; ++i)
                if (f[i] < 0 || f[i] >= nf)
                    value_error("folds: entry " + std::to_string(i) + " is " + std::to_string(f[i]) +
                                ", expected a fold in 0 .. nf-1 with nf = " + std::to_string(nf));
            DArray encoded(static_cast<py::ssize_t>(n));
            // One entry per category, so K = 0 gives an empty map.
            DArray full_map(static_cast<py::ssize_t>(K));
            const double gmean = te_fit_transform(codes.data(), y.data(), f, n, K, nf, encoded.mutable_data(),
                                                  full_map.mutable_data());
            // The last two items are what te_transform takes as full_map and gmean to encode other
            // rows.
            return py::make_tuple(encoded, full_map, py::float_(gmean));
        },
        py::arg("codes"), py::arg("y"), py::arg("folds"), py::arg("K"), py::arg("nf"));

    m.def(
        "te_transform",
        [](const LArray& codes, const DArray& full_map, double gmean) {
            // Counts elements rather than rows: codes of shape (2, 3) are read row by row and give
            // a flat result of six values. The count keeps its full width, so the 32-bit row limit
            // of the fitting function does not apply.
            const py::ssize_t n = codes.size();
            DArray out(n);
            // The map's length is passed along with its pointer, so the number of categories needs
            // no argument of its own.
            te_transform(codes.data(), n, full_map.data(), full_map.size(), gmean, out.mutable_data());
            return out;
        },
        py::arg("codes"), py::arg("full_map"), py::arg("gmean"));
}

}  // namespace nimbrel::bindings
