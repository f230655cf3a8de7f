#pragma once
// Registers the common progress methods after `reset`, in the order
// request_cancel, cancelled, done, total, stage.

#include <pybind11/pybind11.h>

#include "kettrel/progress_common.h"

namespace progress {

template <class Record>
void def_common_methods(pybind11::class_<Record>& cls) {
    cls.def("request_cancel", [](Record& r) { request_cancel(r); })
        .def("cancelled", [](const Record& r) { return cancelled(r); })
        .def("done", [](const Record& r) { return done(r); })
        .def("total", [](const Record& r) { return total(r); })
        .def("stage", [](Record& r) { return stage(r); });
}

}  // namespace progress
