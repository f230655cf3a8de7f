// Python bindings of the bramid module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(bramid, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Planar region merging for instance fields";
}
