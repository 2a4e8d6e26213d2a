#include "bindings/internals.h"

namespace nimbrel::internals {

void register_trees(pybind11::module_& /*m*/) {}

}  // namespace nimbrel::internals
