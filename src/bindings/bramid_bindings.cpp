// Python bindings of the bramid module.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/bramid_labels_arg.h"
#include "bindings/initialised_arg.h"
#include "bindings/progress_bind.h"
#include "bindings/py_input.h"
#include "bramid/planar_merge.h"
#include "bramid/progress_state.h"

namespace py = pybind11;

namespace bramid {

namespace {

using cloud::dict_get;

// Reads each setting with dict_get, keeping the PlanarMergeParams default for any key the dict
// lacks, then clamps each value into its range, so a caller can never pass zero or negative counts
// or radii to run_planar_merge.
PlanarMergeParams read_params(const py::dict& params) {
    PlanarMergeParams p;
    p.neighbor_radius = dict_get<float>(params, "neighbor_radius", p.neighbor_radius);
    // The negated comparison also catches NaN, which fails every comparison; a radius of 0.0 or
    // NaN both become 1e-6.
    if (!(p.neighbor_radius >= 1e-6f)) p.neighbor_radius = 1e-6f;
    p.min_contact_points = dict_get<std::int32_t>(params, "min_contact_points", p.min_contact_points);
    // A count of 0 or any negative number becomes 1.
    if (p.min_contact_points < 1) p.min_contact_points = 1;
    p.planarity_threshold = dict_get<float>(params, "planarity_threshold", p.planarity_threshold);
    // Planarity is held within [0, 1]; for example 1.5 becomes 1 and -0.2 becomes 0.
    if (p.planarity_threshold > 1.0f) p.planarity_threshold = 1.0f;
    if (p.planarity_threshold < 0.0f) p.planarity_threshold = 0.0f;
    p.normal_angle_deg = dict_get<float>(params, "normal_angle_deg", p.normal_angle_deg);
    // The normal angle is held within [0, 90] degrees.
    if (p.normal_angle_deg > 90.0f) p.normal_angle_deg = 90.0f;
    if (p.normal_angle_deg < 0.0f) p.normal_angle_deg = 0.0f;
    p.plane_distance_threshold =
        dict_get<float>(params, "plane_distance_threshold", p.plane_distance_threshold);
    // A negative or NaN distance becomes 0, for the same reason as the radius floor above.
    if (!(p.plane_distance_threshold >= 0.0f)) p.plane_distance_threshold = 0.0f;
    p.min_region_size = dict_get<std::int32_t>(params, "min_region_size", p.min_region_size);
    if (p.min_region_size < 1) p.min_region_size = 1;
    return p;
}

// None gives no record. An object whose type is neither bramid.Progress nor
// a subclass of it is refused with TypeError, as a wrongly typed argument is,
// whatever its __class__ claims; so is one whose __init__ never ran.
BramidProgressState* progress_record(const py::object& progress) {
    if (progress.is_none()) return nullptr;
    // The test uses the object's real type slot rather than isinstance, which would consult
    // __class__.
    const py::type progress_class = py::type::of<BramidProgressState>();
    if (!PyType_IsSubtype(Py_TYPE(progress.ptr()),
                          reinterpret_cast<PyTypeObject*>(progress_class.ptr()))) {
        const auto name = py::str(py::type::of(progress).attr("__name__")).cast<std::string>();
        throw py::type_error("progress must be None or a bramid.Progress, not " + name);
    }
    // The InitialisedOrNone caster raises TypeError for an object whose __init__ never ran; None
    // was already handled above.
    return progress.cast<binding::InitialisedOrNone<BramidProgressState>>().get();
}

// Checks the shapes, copies coordinates and labels into C++ buffers, reads settings and the
// progress record while the interpreter lock is held, then runs the merge without the lock and
// packs the labels and statistics.
std::tuple<py::array_t<std::int32_t>, py::dict> merge_planar_regions(
    const cloud::CoordsArray& coords, const LabelsArg& labels_arg, const py::dict& params,
    const py::object& progress) {
    const py::array& labels = labels_arg.array;
    const py::buffer_info coords_info = coords.request();
    const py::buffer_info labels_info = labels.request();
    cloud::check_xyz_shape(coords_info, "coords");
    // Both (N,) and (N,1) hold N contiguous int32 values in C order, so the flat copy below reads
    // them the same way.
    const bool labels_ok =
        labels_info.ndim == 1 || (labels_info.ndim == 2 && labels_info.shape[1] == 1);
    if (!labels_ok) throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    if (labels_info.shape[0] != coords_info.shape[0])
        throw std::runtime_error("labels length must match coords row count");
    // This comes after the shape checks: for floats that do not fit, LabelsArg keeps the caller's
    // own array, so a badly shaped one reports its shape first.
    if (!labels_arg.fits_int32) throw py::value_error("labels must fit in int32");

    cloud::PointCloud cloud;
    cloud::load_coords(coords, cloud);
    const auto n = static_cast<std::size_t>(labels_info.shape[0]);
    std::vector<std::int32_t> label_vector(n);
    // With fits_int32 set, the array is C-order int32, so a byte copy of n values is exact; n of 0
    // skips the copy.
    if (n > 0) std::memcpy(label_vector.data(), labels_info.ptr, n * sizeof(std::int32_t));

    const PlanarMergeParams settings = read_params(params);
    // Both the settings and the progress record touch Python objects, so they are read before the
    // lock is released.
    BramidProgressState* state = progress_record(progress);

    PlanarMergeResult result;
    {
        // Only C++ copies are used inside this block, so other Python threads can run meanwhile,
        // for example one calling request_cancel on the same Progress.
        py::gil_scoped_release release;
        result = run_planar_merge(cloud.points, label_vector, settings, state);
    }

    // The output length follows result.labels, not n.
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(result.labels.size()));
    if (!result.labels.empty())
        std::memcpy(out.mutable_data(), result.labels.data(),
                    result.labels.size() * sizeof(std::int32_t));

    py::dict stats;
    stats["num_points"] = result.num_points;
    stats["num_input_regions"] = result.num_input_regions;
    stats["num_planar_regions"] = result.num_planar_regions;
    stats["num_adjacency_pairs"] = result.num_adjacency_pairs;
    stats["num_merge_candidates"] = result.num_merge_candidates;
    stats["num_output_regions"] = result.num_output_regions;
    stats["elapsed_seconds"] = result.elapsed_seconds;
    stats["cancelled"] = result.cancelled;
    return std::make_tuple(std::move(out), std::move(stats));
}

}  // namespace

}  // namespace bramid

PYBIND11_MODULE(bramid, m, py::multiple_interpreters::not_supported()) {
    using bramid::BramidProgressState;
    m.doc() = "Planar region merging for instance fields";

    // module_local keeps this registration visible only to this module's casters.
    py::class_<BramidProgressState> progress_class(m, "_BramidProgress", py::module_local());
    progress_class.def(py::init<>())
        .def("reset",
             [](binding::Initialised<BramidProgressState> r, std::int64_t total) {
                 r->reset(total);
             },
             py::arg("total"));
    progress::def_common_methods(progress_class);
    // The class is published as Progress, while its own __name__ stays _BramidProgress.
    m.attr("Progress") = progress_class;

    // The empty default dict makes every setting take its default.
    m.def("merge_planar_regions", &bramid::merge_planar_regions, py::arg("coords"),
          py::arg("labels"), py::arg("params") = py::dict(), py::arg("progress") = py::none());
}
