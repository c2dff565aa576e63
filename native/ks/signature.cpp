// Signatures for native functions, so that libraries introspecting callbacks see their parameters.
#include "toolkit.hpp"

#include <string>

namespace ks {

py::object with_signature(py::object fn, std::initializer_list<const char*> params) {
    py::module_ inspect = py::module_::import("inspect");
    py::object Parameter = inspect.attr("Parameter");
    py::list parameters;
    for (const char* spec : params) {
        std::string name(spec);
        py::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        if (name.rfind("**", 0) == 0) {
            kind = Parameter.attr("VAR_KEYWORD");
            name = name.substr(2);
        } else if (name.rfind("*", 0) == 0) {
            kind = Parameter.attr("VAR_POSITIONAL");
            name = name.substr(1);
        }
        parameters.append(Parameter(name, kind));
    }
    fn.attr("__signature__") = inspect.attr("Signature")(parameters);
    if (!py::hasattr(fn, "__annotations__")) fn.attr("__annotations__") = py::dict();
    // Celery reads the parameters of any callable that is not a Python function from its
    // `__call__`, which on a native type is a slot wrapper without signature or module. An
    // instance attribute takes precedence over that wrapper, and calling is not affected.
    fn.attr("__call__") = fn;
    return fn;
}

}  // namespace ks
