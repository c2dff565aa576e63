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

}  // namespace

py::object with_context(py::handle manager, const std::function<py::object(py::object)>& body) {
    py::handle type = py::type::handle_of(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    py::object result;
    try {
        result = body(value);
    } catch (py::error_already_set& err) {
        // `__exit__` runs while the body's error is handled: an error of its own carries it as context.
        Handling handling(err);
        if (truthy(exit(manager, *exc_info(err)))) return py::none();
        throw;
    } catch (const std::exception& e) {
        py::error_already_set err = as_python_error(e);
        Handling handling(err);
        if (truthy(exit(manager, *exc_info(err)))) return py::none();
        throw err;
    }
    exit(manager, py::none(), py::none(), py::none());
    return result;
}

}  // namespace ks
