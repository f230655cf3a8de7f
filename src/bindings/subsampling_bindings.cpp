// Python bindings of the subsampling module.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/coords_arg.h"
#include "subsampling/thinning.h"

namespace py = pybind11;

namespace {

py::array_t<bool> spatial_subsample_mask(const cloud::CoordsArray& coords, float min_distance) {
    const py::buffer_info info = coords.request();
    if (info.ndim != 2 || info.shape[1] != 3)
        throw std::runtime_error("coords must be a (N,3) float array");
    // The array argument holds the buffer alive while the lock is released.
    // A float32 array need not be aligned (a view into a byte buffer): such
    // rows are read from an aligned copy.
    std::vector<float> aligned;
    const float* data = nullptr;
    if (reinterpret_cast<std::uintptr_t>(info.ptr) % alignof(float) != 0) {
        aligned.resize(3 * static_cast<std::size_t>(info.shape[0]));
        std::memcpy(aligned.data(), info.ptr, aligned.size() * sizeof(float));
        data = aligned.data();
    } else {
        data = static_cast<const float*>(info.ptr);
    }
    const subsampling::ConstPointsRef view(data, info.shape[0], 3);
    std::vector<std::uint8_t> keep;
    {
        py::gil_scoped_release release;
        keep = subsampling::compute_subsample_mask(view, min_distance);
    }
    py::array_t<bool> mask(static_cast<py::ssize_t>(keep.size()));
    bool* out = mask.mutable_data();
    for (std::size_t i = 0; i < keep.size(); ++i) out[i] = keep[i] != 0;
    return mask;
}

}  // namespace

PYBIND11_MODULE(subsampling, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Spatial subsampling utilities";
    m.def("spatial_subsample_mask", &spatial_subsample_mask, py::arg("coords"),
          py::arg("min_distance"));
}
