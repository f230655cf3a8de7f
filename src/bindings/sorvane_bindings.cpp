// Python bindings of the sorvane module.
#include <cstring>
#include <mutex>
#include <sstream>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/initialised_arg.h"
#include "bindings/progress_bind.h"
#include "bindings/py_input.h"
#include "bindings/sorvane_params.h"
#include "bindings/sorvane_segment_settings.h"
#include "common/console_line.h"
#include "common/stopwatch.h"
#include "sorvane/normals.h"
#include "sorvane/parameter_estimate.h"
#include "sorvane/progress_state.h"
#include "sorvane/seeded_grower.h"
#include "sorvane/segment_driver.h"

namespace py = pybind11;

namespace {

// ---- _SorvaneProgress -------------------------------------------------------

py::list chunk_statuses(sorvane::ProgressState& state) {
    // Uses try_to_lock because this runs with the interpreter lock held. If a worker holds the
    // mutex, the call returns an empty list instead of blocking Python.
    py::list out;
    std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return out;
    // Each chunk index gives one dict; the entries are read while the mutex is held, so they are
    // taken from the same moment.
    for (std::size_t i = 0; i < state.attempts.size(); ++i) {
        py::dict entry;
        entry["chunk"] = i;
        entry["attempts"] = state.attempts[i];
        entry["regions"] = state.regions[i];
        entry["remaining"] = state.remaining[i];
        entry["fail_rate"] = state.fail_rate[i];
        entry["fail_threshold"] = state.fail_threshold[i];
        // The phase enum is exposed as its integer value.
        entry["phase"] = static_cast<int>(state.phase[i]);
        out.append(std::move(entry));
    }
    return out;
}

void register_progress(py::module_& m) {
    using sorvane::ProgressState;
    using Self = binding::Initialised<ProgressState>;
    py::class_<ProgressState> cls(m, "_SorvaneProgress", py::module_local());
    cls.def(py::init<>())
        .def("reset", [](Self s, std::int64_t total) { sorvane::reset(*s, total); },
             py::arg("total"));
    // This class gets only the counter methods, not def_common_methods, so it has no stage method;
    // chunk_statuses is its extra view.
    progress::def_counter_methods(cls);
    cls.def("chunk_statuses", [](Self s) { return chunk_statuses(*s); });
    m.attr("Progress") = cls;
}

// ---- SeededGrower -----------------------------------------------------------

// Builds the grower's cloud, settings, tree and normals, checking in that
// order; normals are estimated once, with the interpreter lock released.
std::unique_ptr<sorvane::SeededGrowerSession> create_session(const cloud::CoordsArray& coords,
                                                             const py::object& normals,
                                                             const std::string& normal_mode,
                                                             const py::dict& params) {
    auto session = std::make_unique<sorvane::SeededGrowerSession>();
    const py::buffer_info coords_info = coords.request();
    cloud::check_xyz_shape(coords_info, "coords");
    cloud::load_coords(coords, session->cloud);
    // Settings are parsed before normal_mode, so an invalid setting is reported before an invalid
    // mode.
    session->params = sorvane::parse_params(params);
    const bool compute = cloud::parse_normal_mode(normal_mode) == cloud::NormalMode::Compute;
    // The provided normals are loaded before the tree is built; the tree itself depends only on
    // the points.
    if (!compute) cloud::load_provided_normals(normals, coords_info.shape[0], session->cloud);
    session->tree = std::make_unique<cloud::PointCloudTree>(session->cloud);
    if (compute) {
        sorvane::SeededGrowerSession& s = *session;
        // The normals are sized to the point count and filled with (0,0,1) before estimation runs.
        s.cloud.normals.assign(s.cloud.points.size(), cloud::Point3{0.0f, 0.0f, 1.0f});
        // The lock is released only for the estimate. The session stays owned by this frame's
        // unique_ptr until it is returned.
        py::gil_scoped_release unlocked;
        sorvane::compute_all_normals(s.cloud, s.cloud.normals, *s.tree, s.params.epsilon);
    }
    return session;
}

py::tuple seeded_grow(const sorvane::SeededGrowerSession& s, std::uint64_t seed_index) {
    // A negative Python int never reaches here, because the uint64 caster refuses it. This check
    // catches indices at or past the point count; for example, 10 points accept 0 to 9.
    if (seed_index >= s.cloud.points.size()) throw std::runtime_error("seed_index out of range");
    std::vector<std::uint32_t> members;
    {
        py::gil_scoped_release unlocked;
        // The settings are copied into a local before the grow call.
        const sorvane::SorvaneParams params = s.params;
        members = sorvane::grow_seed_members(s.cloud, *s.tree, seed_index, params);
    }
    py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(members.size()));
    std::int32_t* out = indices.mutable_data();
    for (std::size_t k = 0; k < members.size(); ++k) out[k] = static_cast<std::int32_t>(members[k]);
    py::dict info;
    info["seed_index"] = seed_index;
    info["num_points"] = members.size();
    // The seed counts as accepted when the grow returns at least one member.
    info["accepted"] = !members.empty();
    return py::make_tuple(std::move(indices), std::move(info));
}

void register_seeded_grower(py::module_& m) {
    using sorvane::SeededGrowerSession;
    // The unique_ptr holder matches create_session's return type, so py::init takes ownership of
    // the session it builds.
    py::class_<SeededGrowerSession, std::unique_ptr<SeededGrowerSession>> cls(m, "SeededGrower");
    cls.def(py::init(&create_session), py::arg("coords"), py::arg("normals") = py::none(),
            py::kw_only(), cloud::normal_mode_arg(), py::arg("params") = py::dict())
        .def("grow",
             [](binding::Initialised<SeededGrowerSession> s, std::uint64_t seed_index) {
                 // Initialised makes grow raise TypeError on a SeededGrower made by __new__ alone.
                 return seeded_grow(*s, seed_index);
             },
             py::arg("seed_index"));
}

// ---- estimate_parameters ----------------------------------------------------

py::tuple estimate_parameters_py(const cloud::CoordsArray& coords, std::uint64_t sample_size,
                                 std::uint32_t seed) {
    cloud::PointCloud pc;
    cloud::load_coords(coords, pc);
    sorvane::ParameterEstimate est;
    // An empty cloud skips estimation and keeps the default estimate, whose sample_size_used the
    // check below treats as zero.
    if (!pc.points.empty()) {
        py::gil_scoped_release unlocked;
        est = sorvane::estimate_parameters(pc, sample_size, seed);
    }
    if (est.sample_size_used == 0) {  // no point, or none with finite coordinates
        py::dict info;
        info["sample_size_used"] = 0;
        info["tau0"] = 0;
        info["base_spacing"] = 0.0;
        info["estimate_seconds"] = 0.0;
        // Returns fixed settings (epsilon 0.03, tau 80, alpha 29 degrees). This info dict has no
        // seed key, unlike the one returned below.
        return py::make_tuple(0.03f, 80, 29.0f, info);
    }
    py::dict info;
    info["sample_size_used"] = est.sample_size_used;
    info["tau0"] = static_cast<double>(est.tau0);
    info["base_spacing"] = static_cast<double>(est.base_spacing);
    info["estimate_seconds"] = est.estimate_seconds;
    info["seed"] = seed;
    // Returns epsilon, tau and alpha_deg in the same order as the fallback, followed by the info
    // dict.
    return py::make_tuple(static_cast<double>(est.epsilon), est.tau,
                          static_cast<double>(est.alpha_deg), info);
}

void register_estimate_parameters(py::module_& m) {
    // sample_size and seed are keyword-only, with defaults of 50000 and 0.
    m.def("estimate_parameters", &estimate_parameters_py, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = 50000, py::arg("seed") = 0);
}

// ---- segment_planar_regions -------------------------------------------------

py::tuple segment_planar_regions(const cloud::CoordsArray& coords, const py::object& normals,
                                 const std::string& normal_mode, const py::dict& params,
                                 const py::dict& chunking, const py::dict& merge,
                                 binding::InitialisedOrNone<sorvane::ProgressState> progress_arg) {
    sorvane::ProgressState* const progress = progress_arg.get();
    const py::buffer_info coords_info = coords.request();
    cloud::check_xyz_shape(coords_info, "coords");
    // The shape is checked before the row count is taken from shape[0].
    const auto n_points = static_cast<std::size_t>(coords_info.shape[0]);
    cloud::PointCloud pc;
    cloud::load_coords(coords, pc);

    sorvane::SegmentSettings settings;
    settings.params = sorvane::parse_params(params);
    settings.chunking = sorvane::parse_chunking(chunking);
    settings.merge = sorvane::parse_merge(merge);
    // Reassignment switches are read from params alongside the growing settings.
    settings.local_reassign_enabled = cloud::dict_get<bool>(params, "local_reassign_enabled", true);
    // If global_reassign_enabled is present, its value is used; otherwise refine_unassigned is
    // read. For example, {"refine_unassigned": False} gives false, and when both keys are present
    // the first one wins. With neither key, the value is true.
    const int has_global = PyDict_Contains(params.ptr(), py::str("global_reassign_enabled").ptr());
    if (has_global < 0) throw py::error_already_set();
    settings.global_reassign_enabled =
        has_global ? cloud::dict_get<bool>(params, "global_reassign_enabled", true)
                   : cloud::dict_get<bool>(params, "refine_unassigned", true);

    // The tree is built before normals are loaded, since it uses only the points.
    const cloud::PointCloudTree tree(pc);
    // Every point starts at -1, meaning unassigned; run_segmentation fills this vector in place.
    std::vector<std::int32_t> labels(n_points, -1);
    const cloud::Stopwatch watch;

    // normal_mode is parsed only after the tree is built, so an invalid mode is reported after
    // that work is done.
    settings.use_cloud_normals =
        cloud::parse_normal_mode(normal_mode) == cloud::NormalMode::UseProvided;
    if (settings.use_cloud_normals) {
        cloud::console_line("[sorvane] Stage 1/6: using provided normals...");
        cloud::load_provided_normals(normals, coords_info.shape[0], pc);
    }

    sorvane::SegmentCounts counts;
    {
        py::gil_scoped_release unlocked;
        // The progress record is shared with Python while this runs unlocked, so its cancel flag
        // can be set from another thread.
        counts = sorvane::run_segmentation(pc, tree, settings, progress, labels);
    }

    py::dict info;
    py::array_t<std::int32_t> label_array(static_cast<py::ssize_t>(n_points));
    if (n_points > 0)
        std::memcpy(label_array.mutable_data(), labels.data(), n_points * sizeof(std::int32_t));
    const double elapsed = watch.seconds();
    info["num_points"] = n_points;
    info["num_chunks"] = counts.num_chunks;
    info["num_regions_pre_merge"] = counts.num_regions_pre_merge;
    info["num_regions_post_merge"] = counts.num_regions_post_merge;
    info["num_unassigned"] = counts.num_unassigned;
    info["elapsed_seconds"] = elapsed;
    // Only the progress record reports cancellation here; without a record this is always false.
    info["cancelled"] = progress != nullptr && progress::cancelled(*progress);
    std::ostringstream line;
    line << "[sorvane] Stage 6/6: done in " << elapsed << "s";
    cloud::console_line(line.str());
    return py::make_tuple(std::move(label_array), std::move(info));
}

void register_segment_planar_regions(py::module_& m) {
    // coords and normals may be positional; everything after them is keyword-only, and the three
    // dicts default to empty.
    m.def("segment_planar_regions", &segment_planar_regions, py::arg("coords"),
          py::arg("normals") = py::none(), py::kw_only(), cloud::normal_mode_arg(),
          py::arg("params") = py::dict(), py::arg("chunking") = py::dict(),
          py::arg("merge") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace

PYBIND11_MODULE(sorvane, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Planar region growing module";
    // Progress is registered first, so the class exists before any function that takes it is
    // defined.
    register_progress(m);
    register_seeded_grower(m);
    register_estimate_parameters(m);
    register_segment_planar_regions(m);
}
