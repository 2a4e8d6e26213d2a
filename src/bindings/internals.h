// Registration hooks of the private test module _nimbrel_internals.
#pragma once

#include <pybind11/pybind11.h>

namespace nimbrel::internals {

void register_binning(pybind11::module_& m);
void register_trees(pybind11::module_& m);
void register_parallel(pybind11::module_& m);
void register_persist(pybind11::module_& m);
void register_objective(pybind11::module_& m);

}  // namespace nimbrel::internals
