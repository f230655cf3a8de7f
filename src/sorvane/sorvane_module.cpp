// Python bindings of the sorvane module.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/py_input.h"
#include "sorvane/parameter_estimate.h"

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

py::tuple estimate_parameters_py(const cloud::FloatArray& coords, std::uint64_t sample_size,
                                 std::uint32_t seed) {
    // The shape check comes before any loading, so a malformed array never reaches load_coords.
    cloud::check_xyz_shape(coords.request(), "coords");
    cloud::PointCloud pc;
    cloud::load_coords(coords, pc);
    // An empty cloud skips the estimator and returns fixed defaults. Its info dict holds zeros and
    // has no seed entry.
    if (pc.points.empty()) {
        py::dict info;
        info["sample_size_used"] = 0;
        info["tau0"] = 0;
        info["base_spacing"] = 0.0;
        info["estimate_seconds"] = 0.0;
        // tau comes back as a Python int, while epsilon and alpha come back as floats.
        return py::make_tuple(0.03f, 80, 29.0f, info);
    }
    const sorvane::ParameterEstimate est = sorvane::estimate_parameters(pc, sample_size, seed);
    py::dict info;
    info["sample_size_used"] = est.sample_size_used;
    info["tau0"] = static_cast<double>(est.tau0);
    info["base_spacing"] = static_cast<double>(est.base_spacing);
    info["estimate_seconds"] = est.estimate_seconds;
    // Only a non-empty cloud records the seed that was used.
    info["seed"] = seed;
    // The float fields are widened to double so Python receives them as plain floats.
    return py::make_tuple(static_cast<double>(est.epsilon), est.tau,
                          static_cast<double>(est.alpha_deg), info);
}

void register_estimate_parameters(py::module_& m) {
    // sample_size and seed are keyword-only, with defaults of 50000 and 0.
    m.def("estimate_parameters", &estimate_parameters_py, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = 50000, py::arg("seed") = 0);
}

// ---- segment_planar_regions -------------------------------------------------

void register_segment_planar_regions(py::module_& m) {
    (void)m;
}

}  // namespace

// The module declares that it does not support loading into several interpreters.
PYBIND11_MODULE(sorvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Planar region growing module";
    register_progress(m);
    register_seeded_grower(m);
    register_estimate_parameters(m);
    register_segment_planar_regions(m);
}
