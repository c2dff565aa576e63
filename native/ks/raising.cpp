// Raising Python exceptions from plug-in code.
#include "toolkit.hpp"

namespace ks {

// Sets the pending Python error from an exception class, an instance or anything else (as
// TypeError), then always throws error_already_set so it propagates through C++.
void raise(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    throw py::error_already_set();
}

void raise(py::handle exc_type, py::handle message) {
    // A constructor that raises throws before anything is set here.
    raise(exc_type(message));
}

}  // namespace ks
