// Python bindings of the subsampling module.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(subsampling, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Spatial subsampling utilities";
}
