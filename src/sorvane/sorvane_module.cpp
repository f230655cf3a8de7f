// Python bindings of the sorvane module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(sorvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Planar region growing module";
}
