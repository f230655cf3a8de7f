#pragma once
// The labels argument of the binding: NumPy's forced conversion to C-order
// int32, as for any int32 array argument, together with whether the values
// given fit in int32. The forced conversion wraps wider integers silently,
// so the caller's own array is examined before it.

#include <cstdint>
#include <limits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/py_input.h"

namespace bramid {

namespace py = pybind11;

struct LabelsArg {
    cloud::Int32Array array;
    bool fits_int32 = true;
};

// False when `src`, seen as a NumPy array, holds integers outside int32.
// Arrays of other kinds (floats, bools, strings) are not examined here.
inline bool integers_fit_int32(py::handle src) {
    const py::array values = py::isinstance<py::array>(src)
                                 ? py::reinterpret_borrow<py::array>(src)
                                 : py::array::ensure(src);
    if (!values || values.size() == 0) return true;
    const py::dtype type = values.dtype();
    const char kind = type.kind();
    const py::ssize_t width = type.itemsize();
    if (kind == 'i' && width <= 4) return true;
    if (kind == 'u' && width < 4) return true;
    if (kind != 'i' && kind != 'u') return true;
    const py::int_ lowest(values.attr("min")());
    const py::int_ highest(values.attr("max")());
    return lowest >= py::int_(std::numeric_limits<std::int32_t>::min()) &&
           highest <= py::int_(std::numeric_limits<std::int32_t>::max());
}

}  // namespace bramid

namespace pybind11::detail {

template <>
struct type_caster<bramid::LabelsArg> {
    PYBIND11_TYPE_CASTER(bramid::LabelsArg, handle_type_name<cloud::Int32Array>::name);

    bool load(handle src, bool convert) {
        if (!convert && !cloud::Int32Array::check_(src)) return false;
        value.array = cloud::Int32Array::ensure(src);
        if (!value.array) return false;
        value.fits_int32 = bramid::integers_fit_int32(src);
        return true;
    }
};

}  // namespace pybind11::detail
