// tamsel.api.management.commands.dev_queue_worker: `manage.py dev_queue_worker` runs the
// backend's queue worker for development, and runs a fresh one whenever the code changes.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Ends the worker a previous run left behind (matched by its command line: development only).
constexpr const char* KILL_WORKERS = "pkill -f \"celery -A tamsel worker\"";
constexpr const char* START_WORKER = "celery -A tamsel worker --hostname tamselworker --loglevel=DEBUG --queues=tamsel";

py::object restart_celery() {
    py::object split = mod["shlex"].attr("split");
    py::object call = mod["subprocess"].attr("call");
    call(split(KILL_WORKERS));
    call(split(START_WORKER));
    return py::none();
}

py::object handle(py::object self, py::args args, py::kwargs options) {
    (void)self;
    (void)args;
    (void)options;
    py::module_::import("builtins").attr("print")("Starting celery worker with autoreload...");
    mod["autoreload"].attr("run_with_reloader")(mod["restart_celery"]);
    return py::none();
}

}  // namespace

PYBIND11_MODULE(dev_queue_worker, m) {
    mod.bind(m);
    mod.import("shlex");
    mod.import("subprocess");
    mod.from("django.core.management.base", "BaseCommand");
    mod.from("django.utils", "autoreload");

    mod.def("restart_celery", &restart_celery);
    ks::ClassBuilder(mod, "Command", {mod["BaseCommand"]})
        .method("handle", &handle)
        .build();
}
