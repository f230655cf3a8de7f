// Python bindings of the sorvane module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_input.h"

namespace py = pybind11;

namespace {

// ---- _SorvaneProgress -------------------------------------------------------

void register_progress(py::module_& m) {
    (void)m;
}

// ---- SeededGrower -----------------------------------------------------------

void register_seeded_grower(py::module_& m) {
    (void)m;
}

// ---- estimate_parameters ----------------------------------------------------

void register_estimate_parameters(py::module_& m) {
    (void)m;
}

// ---- segment_planar_regions -------------------------------------------------

void register_segment_planar_regions(py::module_& m) {
    (void)m;
}

}  // namespace

PYBIND11_MODULE(sorvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Planar region growing module";
    register_progress(m);
    register_seeded_grower(m);
    register_estimate_parameters(m);
    register_segment_planar_regions(m);
}
