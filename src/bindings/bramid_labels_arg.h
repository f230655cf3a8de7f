#pragma once
// The labels argument of the binding: NumPy's forced conversion to C-order
// int32, as for any int32 array argument, together with whether the values
// given fit in int32. The forced conversion wraps wider integers and turns
// NaN, infinite and out-of-range floats into -2^31, so the caller's own array
// is examined before it.

#include <cstdint>
#include <limits>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/py_input.h"

namespace bramid {

namespace py = pybind11;

struct LabelsArg {
    // C-order int32 when fits_int32; otherwise the caller's values, kept only
    // for the shape checks that come before the refusal.
    py::array array;
    bool fits_int32 = true;
};

// False when `values` holds an integer outside int32, or a float whose
// truncation toward zero lies outside int32 (NaN and infinities included).
// Arrays of other kinds (bools, strings, objects) are not examined here.
inline bool values_fit_int32(const py::array& values) {
    const py::dtype type = values.dtype();
    const char kind = type.kind();
    const py::ssize_t width = type.itemsize();
    if (values.size() == 0) return true;
    if (kind == 'f') {
        // Fits when -2^31 - 1 < v < 2^31. long double holds every NumPy float
        // and both bounds exactly; a NaN makes min and max NaN and fails.
        const py::array_t<long double> lowest(values.attr("min")());
        const py::array_t<long double> highest(values.attr("max")());
        return *lowest.data() > -2147483649.0L && *highest.data() < 2147483648.0L;
    }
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
        const array values =
            isinstance<array>(src) ? reinterpret_borrow<array>(src) : array::ensure(src);
        value.fits_int32 = !values || bramid::values_fit_int32(values);
        // A float that does not fit is refused without the cast, which would
        // warn of NaN, and fail outright for a list. Wide integers are cast,
        // so a list holding one still fails to convert.
        if (!value.fits_int32 && values.dtype().kind() == 'f') {
            value.array = values;
            return true;
        }
        value.array = cloud::Int32Array::ensure(src);
        return static_cast<bool>(value.array);
    }
};

}  // namespace pybind11::detail
