#pragma once
// The array NumPy's forced conversion starts from when it is given an
// array-like that is not an ndarray, made without converting or copying it,
// so that its shape can be checked first.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace cloud {

namespace py = pybind11;

// An object exposing the buffer protocol, __array_struct__ or
// __array_interface__, which NumPy views as they are (bytes and str are
// scalars to NumPy).
inline bool exposes_array_data(py::handle src) {
    PyObject* obj = src.ptr();
    if (PyObject_CheckBuffer(obj) && !PyBytes_Check(obj) && !PyUnicode_Check(obj)) return true;
    return py::hasattr(src, "__array_struct__") || py::hasattr(src, "__array_interface__");
}

// Replaces `obj`, an array-like other than an ndarray, by the array the
// forced conversion to dtype T would start from: NumPy's own view of the data
// the object exposes (no copy), or what its __array__ returns when called as
// the conversion calls it, with that dtype. Returns false when that __array__
// fails, as the conversion would (so it is not called twice). Leaves `obj` as
// it is for an ndarray, an exact list or tuple (sequences to NumPy), a class,
// any other object, and where NumPy cannot view the data: the conversion then
// runs on `obj` itself and reports as it always did.
template <class T>
bool take_array_like_view(py::object& obj) {
    PyObject* src = obj.ptr();
    if (PyList_CheckExact(src) || PyTuple_CheckExact(src)) return true;
    if (py::array::check_(obj) || PyType_Check(src)) return true;
    if (exposes_array_data(obj)) {
        auto& api = py::detail::npy_api::get();
        PyObject* view = api.PyArray_FromAny_(src, nullptr, 0, 0, 0, nullptr);
        if (view == nullptr) PyErr_Clear();
        else obj = py::reinterpret_steal<py::object>(view);
        return true;
    }
    const py::object method = py::getattr(obj, "__array__", py::none());
    if (method.is_none()) return true;
    PyObject* result = PyObject_CallOneArg(method.ptr(), py::dtype::of<T>().ptr());
    if (result == nullptr) PyErr_Clear();
    obj = py::reinterpret_steal<py::object>(result);
    return obj && py::array::check_(obj);
}

}  // namespace cloud
