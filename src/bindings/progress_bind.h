#pragma once
// Registers the common progress methods after `reset`: request_cancel,
// cancelled, done and total, then stage for a record that has one. Each
// refuses an object whose __init__ never ran.

#include <pybind11/pybind11.h>

#include "bindings/initialised_arg.h"
#include "common/progress_common.h"

namespace progress {

template <class Record>
void def_counter_methods(pybind11::class_<Record>& cls) {
    using Self = binding::Initialised<Record>;
    cls.def("request_cancel", [](Self r) { request_cancel(*r); })
        .def("cancelled", [](Self r) { return cancelled(*r); })
        .def("done", [](Self r) { return done(*r); })
        .def("total", [](Self r) { return total(*r); });
}

template <class Record>
void def_common_methods(pybind11::class_<Record>& cls) {
    def_counter_methods(cls);
    cls.def("stage", [](binding::Initialised<Record> r) { return stage(*r); });
}

}  // namespace progress
