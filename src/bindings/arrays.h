// Argument types of the bindings: NumPy arrays converted to C-contiguous
// arrays of the declared element type (other dtypes are cast, other layouts
// copied), and the ValueError every input check raises.
#pragma once

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel::bindings {

using DArray = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;
using LArray = pybind11::array_t<int64_t, pybind11::array::c_style | pybind11::array::forcecast>;
using IArray = pybind11::array_t<int32_t, pybind11::array::c_style | pybind11::array::forcecast>;

[[noreturn]] inline void value_error(const std::string& msg) { throw pybind11::value_error(msg); }

// A new one-dimensional float64 array holding v.
inline DArray to_array(const std::vector<double>& v) {
    DArray out(static_cast<pybind11::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

}  // namespace nimbrel::bindings
