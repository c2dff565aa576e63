// Caught errors handed on from C++ as Python code hands on what its `except` block caught.
#include "toolkit.hpp"

namespace ks {

py::object caught_exception(const py::error_already_set& err) {
    py::object value = err.value();
    // pybind11 keeps the traceback beside the exception; Python code finds it on the exception.
    if (err.trace() && PyExceptionInstance_Check(value.ptr())) {
        PyObject* current = PyException_GetTraceback(value.ptr());
        if (!current) PyException_SetTraceback(value.ptr(), err.trace().ptr());
        Py_XDECREF(current);
    }
    return value;
}

void raise_in_handler(py::handle error, const py::error_already_set& cause) {
    py::object context = caught_exception(cause);
    if (error.ptr() != context.ptr()) PyException_SetContext(error.ptr(), context.release().ptr());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

}  // namespace ks
