// Test hook for the model format's 32-bit counts.
#include <pybind11/pybind11.h>

#include <string>

#include "bindings/internals.h"
#include "persist/byte_io.h"

namespace py = pybind11;

namespace nimbrel::internals {

void register_persist(py::module_& m) {
    m.def(
        "format_count", [](size_t n, const std::string& what) { return format_count(n, what.c_str()); },
        py::arg("n"), py::arg("what"));
}

}  // namespace nimbrel::internals
