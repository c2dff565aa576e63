// Type hints of native functions (see the last block of toolkit.hpp).
#include "toolkit.hpp"
#include "walk.hpp"

namespace ks {

py::object with_annotations(py::object fn, py::dict annotations) {
    fn.attr("__annotations__") = annotations;
    // The signature made from the declared parameters does not know the hints.
    py::object signature = import_module("inspect").attr("signature")(fn);
    py::object empty = signature.attr("empty");
    py::list parameters;
    for (py::handle parameter : walk(signature.attr("parameters").attr("values")())) {
        py::object hint = annotations.attr("get")(parameter.attr("name"), empty);
        parameters.append(parameter.attr("replace")(py::arg("annotation") = hint));
    }
    fn.attr("__signature__") = signature.attr("replace")(
        py::arg("parameters") = parameters, py::arg("return_annotation") = annotations.attr("get")("return", empty));
    return fn;
}

}  // namespace ks
