#pragma once
// Arguments that are objects of a bound class, refused with TypeError when
// the object's __init__ never ran (made by __new__ alone). pybind11 would
// otherwise allocate raw memory for the missing value and hand it to the
// call, so the check comes before its caster loads the value.
//
//   Initialised<T>        `self` of a method: the object's value.
//   InitialisedOrNone<T>  an optional argument: the value, or null for None.

#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

namespace binding {

namespace py = pybind11;

template <class T>
struct Initialised {
    T* ptr = nullptr;
    T& operator*() const { return *ptr; }
    T* operator->() const { return ptr; }
};

template <class T>
struct InitialisedOrNone {
    T* ptr = nullptr;
    T* get() const { return ptr; }
};

inline std::string not_initialised_message(py::handle obj) {
    const py::handle type = py::type::handle_of(obj);
    const auto name = py::str("{}.{}").format(type.attr("__module__"), type.attr("__qualname__"));
    return name.cast<std::string>() + " object is not initialised: its __init__ was never called";
}

// Throws TypeError when `obj` is of T's class, or of a subclass, and its value
// was never constructed. Objects of other types are left to the caster. The
// flag read is the one pybind11 sets once the value and its holder exist.
template <class T>
void require_initialised(py::handle obj) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(T));
    if (info == nullptr || !PyType_IsSubtype(Py_TYPE(obj.ptr()), info->type)) return;
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    const py::detail::value_and_holder entry = inst->get_value_and_holder(info, false);
    if (entry.inst != nullptr && !entry.holder_constructed())
        throw py::type_error(not_initialised_message(obj));
}

}  // namespace binding

namespace pybind11::detail {

// Loads T's value as pybind11's own caster does, after the check; None gives
// null where `none_ok`, as it does for a T* argument.
template <class Wrapper, class T, bool none_ok>
struct initialised_caster {
    PYBIND11_TYPE_CASTER(Wrapper, make_caster<T>::name);

    bool load(handle src, bool convert) {
        if (src.is_none()) return none_ok && convert;
        binding::require_initialised<T>(src);
        make_caster<T> inner;
        if (!inner.load(src, convert)) return false;
        value.ptr = cast_op<T*>(inner);
        return true;
    }
};

template <class T>
struct type_caster<binding::Initialised<T>>
    : initialised_caster<binding::Initialised<T>, T, false> {};

template <class T>
struct type_caster<binding::InitialisedOrNone<T>>
    : initialised_caster<binding::InitialisedOrNone<T>, T, true> {};

}  // namespace pybind11::detail
