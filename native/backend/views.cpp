// REST function views made from plug-in functions.
#include "views.hpp"

namespace ks {

py::object api_view(const ModuleRef& module, const char* name, py::object (*view)(py::object),
                    std::initializer_list<const char*> methods) {
    py::list allowed;
    for (const char* method : methods) allowed.append(method);
    py::object fn = module.function(name, name, view, py::arg("request"));
    py::object wrapped = module["api_view"](allowed)(fn);
    // Rebinding replaces the plain native function under `name`, so the module exposes only the
    // wrapped view.
    module.set(name, wrapped);
    return wrapped;
}

}  // namespace ks
