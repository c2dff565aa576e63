// REST function views made from plug-in functions (backend/views.cpp), for the backend's
// plug-ins that serve a route with a function rather than a class.
#pragma once

#include "ks/toolkit.hpp"

#include <initializer_list>

namespace ks {

// `@api_view([methods...])` over the module function `name(request)`: the function is made a
// native function of the module and handed to the `api_view` the module has bound (imported
// from rest_framework.decorators); the view that results is bound as `name` and returned.
py::object api_view(const ModuleRef& module, const char* name, py::object (*view)(py::object),
                    std::initializer_list<const char*> methods);

}  // namespace ks
