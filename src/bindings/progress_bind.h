#pragma once
// Registers the common progress methods after `reset`: request_cancel,
// cancelled, done and total, then stage for a record that has one.

#include <pybind11/pybind11.h>

#include "common/progress_common.h"

namespace progress {

template <class Record>
void def_counter_methods(pybind11::class_<Record>& cls) {
    cls.def("request_cancel", [](Record& r) { request_cancel(r); })
        .def("cancelled", [](const Record& r) { return cancelled(r); })
        .def("done", [](const Record& r) { return done(r); })
        .def("total", [](const Record& r) { return total(r); });
}

template <class Record>
void def_common_methods(pybind11::class_<Record>& cls) {
    def_counter_methods(cls);
    cls.def("stage", [](Record& r) { return stage(r); });
}

}  // namespace progress
