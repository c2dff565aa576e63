// static_file_server.urls: the front-end server's route table.
//
// Seven configuration routes, each matched anywhere in the path (the front-end asks for them
// relative to whatever page it is on), and the token page for everything else. Order matters:
// "rendering_kernel_url" contains "kernel_url" and must be tried first.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const CONFIGURATION_ROUTES[] = {
    "rendering_kernel_url", "kernel_url", "keycloak_url", "tamsel_url",
    "is_enterprise", "tamsel_version", "kernel_version",
};

}  // namespace

PYBIND11_MODULE(urls, m) {
    mod.bind(m);

    mod.from("django.urls", "path");
    mod.from("django.urls", "re_path");
    mod.from("django.views.generic", "TemplateView");
    mod.from("django_http_exceptions", "HTTPExceptions");
    mod.from("rest_framework.decorators", "api_view");
    mod.from("django.http", "HttpResponse");
    mod.from("rest_framework.response", "Response");
    mod.from("static_file_server.settings", "IS_CONTAINERIZED");
    mod.import("os");
    for (const char* view : {"kernel_version", "tamsel_version", "tamsel_url", "kernel_url", "rendering_kernel_url",
                             "keycloak_url", "is_enterprise", "TokenView"}) {
        mod.from("static_file_server.views", view);
    }

    py::object re_path = mod["re_path"];
    py::list urlpatterns;
    // Each pattern is the view's own name: a bare regular expression, searched anywhere in the path.
    for (const char* name : CONFIGURATION_ROUTES) urlpatterns.append(re_path(py::str(name), mod[name]));
    urlpatterns.append(re_path(py::str(""), mod["TokenView"].attr("as_view")()));
    mod.set("urlpatterns", urlpatterns);
}
