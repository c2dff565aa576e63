// kestrova.request_scope: the per-request context of the kernel.
//
// A scope is built once per request and never changed afterwards; `push` makes a new one. It is
// a plain dict underneath, so it pickles, deep-copies and crosses threads like one.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object from_flask_request(py::object cls, py::object request) {
    py::object auth_token = request.attr("environ").attr("get")("auth_token");
    py::object email = py::none();
    py::object user_id = py::none();
    if (ks::truthy(auth_token)) {
        email = auth_token.attr("get")("email");
        user_id = auth_token.attr("get")("sub");
    }

    py::dict scope;
    scope["auth_token"] = auth_token;
    scope["auth_token_raw"] = request.attr("environ").attr("get")("auth_token_raw");
    scope["user_email"] = email;
    scope["user_id"] = user_id;

    py::object body = request.attr("get_json")();
    if (ks::truthy(body)) {
        if (ks::contains(body, py::str("project_id"))) scope["project_id"] = body["project_id"];
        if (ks::contains(body, py::str("projectId"))) scope["project_id"] = body["projectId"];
    }
    return cls(scope);
}

py::object push(py::object self, py::kwargs additions) {
    py::dict entries = ks::dict_copy(self);
    if (PyDict_Update(entries.ptr(), additions.ptr()) < 0) throw py::error_already_set();
    // Always the base class: a pushed scope is a plain request scope, whatever it came from.
    return mod["RequestScope"](entries);
}

py::object user_unique_id(py::object self) {
    py::object email = self.attr("get")("user_email");
    if (ks::truthy(email)) return email;
    return self.attr("get")("user_id");
}

}  // namespace

PYBIND11_MODULE(request_scope, m) {
    mod.bind(m);

    ks::ClassBuilder(mod, "RequestScope", {py::handle((PyObject*)&PyDict_Type)})
        .classmethod("from_flask_request", &from_flask_request, py::arg("request"))
        .method("push", &push, ks::var_keyword("additions"))
        .property("user_unique_id", &user_unique_id)
        .build();
}
