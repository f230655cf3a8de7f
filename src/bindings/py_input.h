#pragma once
// Binding-side helpers shared by the segmenting modules: array checks and
// copies into a PointCloud, the settings reader and the normal-mode rule.
// Call only with the interpreter lock held.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/coords_arg.h"
#include "common/huge_pages.h"
#include "common/point_cloud.h"

namespace cloud {

namespace py = pybind11;

using Int32Array = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;

inline void check_xyz_shape(const py::buffer_info& info, const char* name) {
    if (info.ndim != 2 || info.shape[1] != 3)
        throw std::runtime_error(std::string(name) + " must be a (N,3) float array");
}

// Copies the rows of an (N,3) float32 C-order array into `dst`.
inline void copy_rows(const FloatArray& array, const char* name, std::vector<Point3>& dst) {
    py::buffer_info info = array.request();
    check_xyz_shape(info, name);
    const auto n = static_cast<std::size_t>(info.shape[0]);
    dst.clear();
    reserve_large_pages(dst, n);
    dst.resize(n);
    if (n > 0) std::memcpy(dst.data(), info.ptr, n * sizeof(Point3));
}

inline void load_coords(const FloatArray& coords, PointCloud& cloud) {
    copy_rows(coords, "coords", cloud.points);
}

inline void load_normals(const FloatArray& normals, PointCloud& cloud) {
    copy_rows(normals, "normals", cloud.normals);
}

// Reads one setting: the default when the dict is absent or lacks the key,
// else the value converted with the binding layer's casters (cast_error on
// refusal). Membership uses the plain dict lookup; the value is fetched
// through the item protocol.
template <class T>
T dict_get(const py::dict& settings, const char* key, T fallback) {
    if (!settings) return fallback;
    py::str name(key);
    const int found = PyDict_Contains(settings.ptr(), name.ptr());
    if (found < 0) throw py::error_already_set();
    if (found == 0) return fallback;
    py::object value = settings[name];
    return py::cast<T>(value);
}

enum class NormalMode { Compute, UseProvided };

// Steps 1-2 of the normal-mode rule.
inline NormalMode parse_normal_mode(const std::string& mode) {
    if (mode == "compute") return NormalMode::Compute;
    if (mode == "use_provided" || mode == "use_existing") return NormalMode::UseProvided;
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}

// NumPy's forced conversion to C-order float32; NumPy's own error escapes.
inline FloatArray to_float_array(const py::object& obj) {
    using api_t = py::detail::npy_api;
    auto& api = api_t::get();
    PyObject* raw = api.PyArray_FromAny_(
        obj.ptr(), py::dtype::of<float>().release().ptr(), 0, 0,
        api_t::NPY_ARRAY_ENSUREARRAY_ | api_t::NPY_ARRAY_C_CONTIGUOUS_ | api_t::NPY_ARRAY_FORCECAST_,
        nullptr);
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<FloatArray>(raw);
}

// Steps 4-7 of the normal-mode rule: converts, checks and copies the
// caller's normals. `coords_rows` is the coordinate array's row count.
inline void load_provided_normals(const py::object& normals, py::ssize_t coords_rows,
                                  PointCloud& cloud) {
    if (normals.is_none())
        throw std::runtime_error("normal_mode='use_provided' requires normals");
    FloatArray array = to_float_array(normals);
    py::buffer_info info = array.request();
    check_xyz_shape(info, "normals");
    if (info.shape[0] != coords_rows)
        throw std::runtime_error("normals must have the same number of rows as coords");
    load_normals(array, cloud);
}

inline py::arg_v normal_mode_arg() {
    return py::arg("normal_mode") = py::str("compute");
}

}  // namespace cloud
