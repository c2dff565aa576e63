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

}  // namespace ks
