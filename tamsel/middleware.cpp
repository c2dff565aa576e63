// tamsel.middleware: the access check every request to the backend passes before any view.
//
// Clients carry the installation's access token in the header X-Tamsel-Token. The expected
// token is a setting read at each request; without one, nothing gets through. The token is
// compared in constant time and never logged or echoed.
#include "ks/toolkit.hpp"

#include <string>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// The request header X-Tamsel-Token as Django's request metadata names it.
constexpr const char* TOKEN_META_KEY = "HTTP_X_TAMSEL_TOKEN";

// The bytes of a token compared; any str has them (a lone surrogate too), so no caller's text
// makes the check fail with an encoding error instead of refusing.
std::string utf8(py::handle text) {
    PyObject* encoded = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass");
    if (!encoded) throw py::error_already_set();
    py::bytes held = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
}

// Takes as long for every candidate of a given length, whatever its content.
bool same_token(const std::string& expected, const std::string& given) {
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i) {
        unsigned char want = expected.empty() ? 0 : static_cast<unsigned char>(expected[i % expected.size()]);
        diff |= static_cast<unsigned char>(want ^ static_cast<unsigned char>(given[i]));
    }
    return diff == 0;
}

py::object refuse(const char* why) {
    return mod["HttpResponseBadRequest"](py::str(why));
}

py::object check_token(py::object request) {
    py::object expected = mod["settings"].attr("SERVICE_TOKEN");
    if (expected.is_none() || !py::isinstance<py::str>(expected) || py::len(expected) == 0) {
        return refuse("The backend has no access token configured");
    }
    py::object given = request.attr("META").attr("get")(TOKEN_META_KEY);
    if (given.is_none() || !py::isinstance<py::str>(given) || !same_token(utf8(expected), utf8(given))) {
        return refuse("Missing or invalid access token");
    }
    return py::none();
}

py::object token_middleware(py::object get_response) {
    py::object check = mod.function("check_token", "token_middleware.<locals>.check_token", &check_token,
                                    py::arg("request"));
    // `check` and `get_response` are kept where the cycle collector sees them.
    py::object middleware = mod.closure(
        "middleware", "token_middleware.<locals>.middleware", py::make_tuple(check, get_response),
        [](py::tuple captured, py::object request) -> py::object {
            py::object refused = captured[0](request);
            if (ks::truthy(refused)) return refused;
            return captured[1](request);
        },
        py::arg("request"));
    return middleware;
}

}  // namespace

PYBIND11_MODULE(middleware, m) {
    mod.bind(m);
    mod.from("tamsel", "settings");
    mod.from("django.http", "HttpResponseBadRequest");
    mod.def("token_middleware", &token_middleware, py::arg("get_response"));
}
