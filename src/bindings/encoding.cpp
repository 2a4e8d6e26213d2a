// Bindings of the data-preparation functions.
#include "bindings/register.h"

namespace nimbrel::bindings {

void register_encoding(pybind11::module_& /*m*/) {}

}  // namespace nimbrel::bindings
