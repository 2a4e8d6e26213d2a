// Private module for the test suite: exposes internal free functions so
// their exact arithmetic can be checked from Python. Not part of the API.
#include "bindings/internals.h"

PYBIND11_MODULE(_nimbrel_internals, m) {
    nimbrel::internals::register_binning(m);
    nimbrel::internals::register_trees(m);
    nimbrel::internals::register_parallel(m);
    nimbrel::internals::register_persist(m);
    nimbrel::internals::register_objective(m);
}
