// Python bindings of the kettrel module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(kettrel, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Plane-only RANSAC segmentation";
}
