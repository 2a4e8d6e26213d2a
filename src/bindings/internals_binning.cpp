#include "bindings/internals.h"

namespace nimbrel::internals {

void register_binning(pybind11::module_& /*m*/) {}

}  // namespace nimbrel::internals
