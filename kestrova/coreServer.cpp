// kestrova.coreServer: the entry point of the kernel process.
//
// Loading the module configures the process's logging and reads the build's variables; `main`
// wires error reporting, the preview cache and the web application together and serves the
// application on port 5001 until the process is stopped.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const LOG_FORMAT = "%(asctime)s - %(levelname)s - %(name)s:%(lineno)d - %(message)s";
constexpr int PORT_RENDERING_KERNEL = 5001;

// The development server runs the framework's interactive debugger, which executes code sent to
// it: it only ever listens on this machine.
const char* const DEBUG_HOST = "127.0.0.1";
const char* const SERVING_HOST = "0.0.0.0";

void main_() {
    mod["utils"].attr("setup_sentry")();

    py::object parser = mod["argparse"].attr("ArgumentParser")();
    parser.attr("add_argument")("-d", "--debug", py::arg("default") = false, py::arg("action") = "store_true",
                                py::arg("help") = "Run in debug mode");
    py::object args = parser.attr("parse_args")();

    // Imported at every call rather than at load: the application pulls in the whole kernel, and
    // this module must load without it.
    py::object create_app = ks::import_from("kestrova.api.base", "create_app");

    py::object port = mod["PORT_RENDERING_KERNEL"];
    if (ks::truthy(args.attr("debug"))) {
        py::object app = create_app(py::arg("preview_cache") = mod["get_preview_cache"]());
        app.attr("run")(py::arg("host") = DEBUG_HOST, py::arg("port") = port, py::arg("debug") = true);
    } else {
        py::object app = create_app(py::arg("preview_cache") = mod["get_preview_cache"]());
        // Clients get a plain error page; the traceback of an unhandled error goes to the log.
        mod["serve"](app, py::arg("host") = SERVING_HOST, py::arg("port") = port,
                     py::arg("expose_tracebacks") = false);
    }
}

}  // namespace

PYBIND11_MODULE(coreServer, m) {
    mod.bind(m);

    mod.import("os");
    mod.import("sys");
    mod.import("logging");
    mod.import("argparse");
    mod.from("waitress", "serve");
    mod.import("kestrova.utils", "utils");
    mod.from("kestrova.caching.utils", "get_preview_cache");

    // Under the settings' one policy, as the kernel's start-up checks it first: blank is the
    // default, anything but a level's name fails the load with the setting's own line.
    py::object setting = py::module_::import("kshared.env");
    py::object level = setting.attr("choice")("KS_RENDER_LOG_LEVEL", "INFO", setting.attr("LOG_LEVELS"));
    mod["logging"].attr("basicConfig")(py::arg("stream") = mod["sys"].attr("stdout"), py::arg("format") = LOG_FORMAT,
                                       py::arg("level") = level);

    mod.module_logger();
    mod.set("PORT_RENDERING_KERNEL", py::int_(PORT_RENDERING_KERNEL));
    py::object app_variables = mod["utils"].attr("get_app_variables")();
    mod.set("APP_VARIABLES", app_variables);
    mod.set("COMMIT_ID", app_variables["BuildVariables"]["CommitId"]);

    mod.def("main", &main_);

    if (mod.name().equal(py::str("__main__"))) main_();
}
