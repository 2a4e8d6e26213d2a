// Registration hooks of the binding sources, called in module order.
#pragma once

#include <pybind11/pybind11.h>

namespace nimbrel::bindings {

// make_folds, te_fit_transform, te_transform (in that order).
void register_encoding(pybind11::module_& m);

}  // namespace nimbrel::bindings
