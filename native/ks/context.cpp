// The `with` statement for plug-ins that use a library's context managers.
#include "toolkit.hpp"

namespace ks {

void with_context(py::handle manager, const std::function<void(py::object)>& body) {
    py::object type = py::type::of(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        body(value);
    } catch (py::error_already_set& err) {
        if (truthy(exit(manager, err.type(), err.value(), err.trace()))) return;
        throw;
    } catch (...) {
        exit(manager, py::none(), py::none(), py::none());
        throw;
    }
    exit(manager, py::none(), py::none(), py::none());
}

}  // namespace ks
