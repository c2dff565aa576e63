// Scoped blocks: the `with` statement for plug-ins that hold files, archives or locks.
#include "toolkit.hpp"

#include <exception>

namespace ks {

namespace {

// The error a C++ exception stands for, as a caught Python error: pybind11's own exception types
// know their Python class; anything else is the RuntimeError pybind11 would raise for it.
py::error_already_set as_python_error(const std::exception& e) {
    if (auto* known = dynamic_cast<const py::builtin_exception*>(&e)) {
        known->set_error();
    } else {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return py::error_already_set();
}

// `manager.<name>` found as the `with` statement finds it: on the type only (an instance attribute
// of that name is not consulted), bound to the manager by the descriptor protocol, so that a
// function binds `self`, a staticmethod does not and a classmethod binds the class. Null with no
// error set when the type has none.
py::object special_method(py::handle manager, const char* name) {
    py::str key(name);
    PyTypeObject* type = Py_TYPE(manager.ptr());
    PyObject* found = _PyType_Lookup(type, key.ptr());  // borrowed
    if (!found) return py::object();
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) return py::reinterpret_borrow<py::object>(found);
    py::object held = py::reinterpret_borrow<py::object>(found);  // the lookup lends it; binding runs code
    PyObject* bound = get(held.ptr(), manager.ptr(), reinterpret_cast<PyObject*>(type));
    if (!bound) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(bound);
}

[[noreturn]] void not_a_manager(py::handle manager, const char* missed) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(manager.ptr())->tp_name, missed);
    throw py::error_already_set();
}

}  // namespace

py::object with_context(py::handle manager, const std::function<py::object(py::object)>& body) {
    // The order of the statement: `__enter__` looked up, `__exit__` looked up, then `__enter__` called.
    py::object held = py::reinterpret_borrow<py::object>(manager);
    py::object enter = special_method(held, "__enter__");
    if (!enter) not_a_manager(held, "");
    py::object exit = special_method(held, "__exit__");
    if (!exit) not_a_manager(held, " (missed __exit__ method)");
    py::object value = enter();
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& err) {
        // `__exit__` runs while the body's error is handled: an error of its own carries it as context.
        Handling handling(err);
        if (truthy(exit(*exc_info(err)))) return py::none();
        throw;
    } catch (const std::exception& e) {
        py::error_already_set err = as_python_error(e);
        Handling handling(err);
        if (truthy(exit(*exc_info(err)))) return py::none();
        throw err;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace ks
