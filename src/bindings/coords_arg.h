#pragma once
// The coordinate argument of every entry point: NumPy's forced conversion to
// C-order float32, as for any float array argument, except that an array or
// array-like of 2^32 rows or more is refused with ValueError before it is
// converted (point indices are 32-bit). Arguments are converted in order, so
// none after it is converted either.

#include <cstdint>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "bindings/array_like_view.h"

namespace cloud {

namespace py = pybind11;

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// Rows a cloud must stay below.
constexpr std::uint64_t row_limit = std::uint64_t{1} << 32;
constexpr const char* row_limit_message = "coords must have fewer than 4294967296 (2^32) rows";

// A FloatArray that passed the row check; used as a FloatArray.
struct CoordsArray : FloatArray {
    CoordsArray() : FloatArray(py::handle(), stolen_t{}) {}
    explicit CoordsArray(FloatArray&& array) : FloatArray(std::move(array)) {}
};

// Throws ValueError when `src` is a NumPy array of row_limit rows or more.
inline void check_row_limit(py::handle src) {
    if (!py::array::check_(src)) return;
    const auto array = py::reinterpret_borrow<py::array>(src);
    if (array.ndim() >= 1 && static_cast<std::uint64_t>(array.shape(0)) >= row_limit)
        throw py::value_error(row_limit_message);
}

}  // namespace cloud

namespace pybind11::detail {

template <>
struct type_caster<cloud::CoordsArray> {
    PYBIND11_TYPE_CASTER(cloud::CoordsArray, handle_type_name<cloud::FloatArray>::name);

    bool load(handle src, bool convert) {
        // Without conversion only a float32 ndarray is taken, never copied.
        object source = reinterpret_borrow<object>(src);
        if (convert && !cloud::take_array_like_view<float>(source)) return false;
        cloud::check_row_limit(source);
        make_caster<cloud::FloatArray> array;
        if (!array.load(source, convert)) return false;
        value = cloud::CoordsArray(cast_op<cloud::FloatArray&&>(std::move(array)));
        return true;
    }
};

}  // namespace pybind11::detail
