#include "errors.h"

#include <ravik/ravik.h>

namespace py = pybind11;

namespace rkpy {

namespace {

// Strong references kept for the life of the process: the classes must outlive every
// translation, including those during interpreter shutdown.
PyObject *g_error = nullptr;
PyObject *g_closed = nullptr;
PyObject *g_timeout = nullptr;

PyObject *class_of(LibError::Kind k) {
    switch (k) {
        case LibError::Kind::closed:
            return g_closed;
        case LibError::Kind::timeout:
            return g_timeout;
        default:
            return g_error;
    }
}

}  // namespace

void throw_closed() {
    throw LibError("the camera is closed", -1, {}, LibError::Kind::closed);
}

py::object python_error(const LibError &e) {
    py::handle cls(class_of(e.kind()));
    py::object function = e.function().empty() ? py::none() : py::object(py::str(e.function()));
    return cls(py::str(e.what()), e.code(), py::str(ravik_error_name(e.code())), function);
}

void register_errors(py::module_ &m) {
    py::module_ errors = py::module_::import("ravik._errors");
    auto keep = [&](const char *name) { return py::object(errors.attr(name)).release().ptr(); };
    g_error = keep("Error");
    g_closed = keep("ClosedError");
    g_timeout = keep("TimeoutError");
    m.attr("Error") = py::handle(g_error);
    m.attr("ClosedError") = py::handle(g_closed);
    m.attr("TimeoutError") = py::handle(g_timeout);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibError &e) {
            py::object exc = python_error(e);
            PyErr_SetObject(class_of(e.kind()), exc.ptr());
        }
    });
}

}  // namespace rkpy
