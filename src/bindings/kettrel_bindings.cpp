// Python bindings of the kettrel module.
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/initialised_arg.h"
#include "bindings/progress_bind.h"
#include "bindings/py_input.h"
#include "common/cloud_tree.h"
#include "common/console_line.h"
#include "common/point_cloud.h"
#include "common/stopwatch.h"
#include "kettrel/extract.h"
#include "kettrel/normals.h"
#include "kettrel/params.h"
#include "kettrel/progress_state.h"

namespace py = pybind11;

namespace {

using kettrel::KettrelParams;
using kettrel::KettrelResult;
using kettrel::KettrelRuntime;
using kettrel::ProgressState;

KettrelParams read_params(const py::dict& params) {
    KettrelParams p;
    // Each key falls back to the KettrelParams default; range limits are applied by clamp_params
    // only after every key is read.
    p.epsilon = cloud::dict_get<float>(params, "epsilon", p.epsilon);
    p.min_points = cloud::dict_get<std::size_t>(params, "min_points", p.min_points);
    p.normal_threshold_deg =
        cloud::dict_get<float>(params, "normal_threshold_deg", p.normal_threshold_deg);
    p.cluster_epsilon = cloud::dict_get<float>(params, "cluster_epsilon", p.cluster_epsilon);
    p.probability = cloud::dict_get<float>(params, "probability", p.probability);
    p.max_iterations_per_plane = cloud::dict_get<std::size_t>(
        params, "max_iterations_per_plane", p.max_iterations_per_plane);
    p.seed = cloud::dict_get<std::uint32_t>(params, "seed", p.seed);
    kettrel::clamp_params(p);
    return p;
}

// Builds a runtime record with only the stage name and remaining point count set, so a stage can
// be reported before extraction produces its own records.
KettrelRuntime stage_snapshot(const char* stage, std::size_t n) {
    KettrelRuntime rt;
    rt.stage = stage;
    rt.active_points_remaining = n;
    return rt;
}

// Widens a three-float vector to a tuple of Python floats.
py::tuple vec3(const float* v) {
    return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]),
                          static_cast<double>(v[2]));
}

// Gives one dict per extracted plane; size is the number of its inliers.
py::list plane_dicts(const KettrelResult& result) {
    py::list planes;
    for (const kettrel::PlaneModel& plane : result.planes) {
        py::dict entry;
        entry["centroid"] = vec3(plane.centroid);
        entry["normal"] = vec3(plane.normal);
        entry["d"] = static_cast<double>(plane.d);
        entry["size"] = plane.inliers.size();
        planes.append(std::move(entry));
    }
    return planes;
}

py::tuple segment_planes(const cloud::CoordsArray& coords, const py::object& normals,
                         const std::string& normal_mode, const py::dict& params,
                         binding::InitialisedOrNone<ProgressState> progress_arg) {
    // A null pointer means the caller passed None.
    ProgressState* const progress = progress_arg.get();
    cloud::PointCloud pc;
    cloud::load_coords(coords, pc);
    const std::size_t n = pc.points.size();
    const KettrelParams settings = read_params(params);
    // The reset happens before normal_mode is parsed, so an invalid mode string still leaves the
    // record reset to n.
    if (progress) kettrel::reset(*progress, static_cast<std::int64_t>(n));
    const cloud::NormalMode mode = cloud::parse_normal_mode(normal_mode);
    // In compute mode the normals argument is ignored entirely.
    if (mode == cloud::NormalMode::UseProvided)
        cloud::load_provided_normals(normals, static_cast<py::ssize_t>(n), pc);
    const cloud::PointCloudTree tree(pc);
    // Stage reports use this count rather than n, so rows the tree did not index are not shown as
    // remaining.
    const std::size_t finite = tree.indexed_count();  // the rows that can be labelled

    const cloud::Stopwatch watch;
    KettrelResult result;
    {
        py::gil_scoped_release release;
        // Normal estimation runs without the interpreter lock, after the tree is built from the
        // coordinates alone.
        if (mode == cloud::NormalMode::Compute) {
            cloud::console_line("[kettrel] Computing normals...");
            if (progress)
                kettrel::update_from_runtime(*progress,
                                             stage_snapshot("Computing normals...", finite));
            kettrel::estimate_normals(pc, tree, settings.epsilon);
        } else {
            cloud::console_line("[kettrel] Using provided normals...");
            if (progress)
                kettrel::update_from_runtime(*progress,
                                             stage_snapshot("Using provided normals...", finite));
        }
        // The lambda captures the raw pointer, which may be null; kettrel::progress_callback
        // receives it as it is.
        kettrel::ProgressCallback callback = [progress](const KettrelRuntime& rt) {
            return kettrel::progress_callback(progress, rt);
        };
        result = kettrel::extract_planes(pc, tree, settings, callback);
    }

    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(n));
    if (n > 0)
        std::memcpy(labels.mutable_data(), result.labels.data(), n * sizeof(std::int32_t));
    std::size_t unassigned = 0;
    // Negative labels count as unassigned; for example, labels {0, -1, 1, -1} give 2.
    for (std::int32_t label : result.labels) unassigned += label < 0 ? 1 : 0;
    const double elapsed = watch.seconds();

    py::dict stats;
    stats["num_points"] = n;
    stats["num_planes"] = result.planes.size();
    stats["num_unassigned"] = unassigned;
    stats["elapsed_seconds"] = elapsed;
    // True when extraction itself stopped early, or when the record's cancel flag was set, even if
    // that happened after extraction returned.
    stats["cancelled"] =
        result.cancelled ||
        (progress != nullptr && progress::cancelled(*progress));
    stats["planes"] = plane_dicts(result);

    std::ostringstream done;
    done << "[kettrel] Done in " << elapsed << "s";
    cloud::console_line(done.str());
    return py::make_tuple(std::move(labels), std::move(stats));
}

void register_progress(py::module_& m) {
    using Self = binding::Initialised<ProgressState>;
    // Every method below takes Initialised, so each raises TypeError on an object whose __init__
    // never ran.
    py::class_<ProgressState> cls(m, "_KettrelProgress", py::module_local());
    cls.def(py::init<>())
        .def("reset", [](Self s, std::int64_t total) { kettrel::reset(*s, total); },
             py::arg("total"));
    progress::def_common_methods(cls);
    cls.def("planes_found", [](Self s) { return kettrel::planes_found(*s); })
        .def("active_points_remaining", [](Self s) { return kettrel::active_points_remaining(*s); })
        .def("current_best_support", [](Self s) { return kettrel::current_best_support(*s); });
    m.attr("Progress") = cls;
}

void add_segment_planes(py::module_& m) {
    // coords and normals may be positional; normal_mode, params and progress are keyword-only.
    m.def("segment_planes", &segment_planes, py::arg("coords"), py::arg("normals") = py::none(),
          py::kw_only(), cloud::normal_mode_arg(), py::arg("params") = py::dict(),
          py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(kettrel, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Plane-only RANSAC segmentation";
    register_progress(m);
    add_segment_planes(m);
}
