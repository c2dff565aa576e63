// kestrova.boot_setup: connects the kernel process to the error-reporting service.
//
// The service's address (DSN) is a deployment setting read from the environment when reporting
// is set up; there is no built-in one. Without it the library is initialised with an empty DSN,
// which leaves it inactive: nothing is sent.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Also named in kestrova.utils, which decides whether to set reporting up at all.
const char* const DSN_VARIABLE = "KS_SENTRY_DSN";

const char* const ERROR_TYPE_TAG = "error-type";
const char* const ERROR_TYPE_VALUE = "internal-error";
constexpr int STRING_LIMIT = 8192;
const char* const LOG_RECORD_HINT = "log_record";

// Logged by the training and testing statistics endpoints on every failed poll; they say
// nothing a report would add and would drown the real errors.
py::list ignored_messages() {
    py::list messages;
    messages.append("Error in getTestingStatistics");
    messages.append("Error in getTrainingStatistics");
    return messages;
}

py::object strip_unimportant_errors(py::object event, py::object hint) {
    py::list ignored = ignored_messages();
    py::str key(LOG_RECORD_HINT);
    if (ks::contains(hint, key)) {
        py::object msg = hint[key].attr("msg");
        // The unformatted template: `logger.error("Error in getTestingStatistics: %s", e)` is a
        // different message and is reported.
        if (ks::contains(ignored, msg)) return py::none();
    }
    return event;
}

void setup_sentry(py::object commit_id) {
    py::object strip = mod.function("strip_unimportant_errors", "setup_sentry.<locals>.strip_unimportant_errors",
                                    &strip_unimportant_errors, py::arg("event"), py::arg("hint"));
    py::object sentry_sdk = mod["sentry_sdk"];
    py::object dsn = mod["os"].attr("environ").attr("get")(DSN_VARIABLE, "");
    // The library stopped reading MAX_STRING_LENGTH in favour of this option; both are set so
    // that reports keep strings up to the limit with either.
    // str(), not py::str(): that keeps a str subclass as it is instead of asking for its text.
    py::object release = py::reinterpret_steal<py::object>(PyObject_Str(commit_id.ptr()));
    if (!release) throw py::error_already_set();
    sentry_sdk.attr("init")(dsn, py::arg("before_send") = strip, py::arg("release") = release,
                            py::arg("max_value_length") = STRING_LIMIT);
    ks::with_context(sentry_sdk.attr("configure_scope")(), [&](py::object scope) {
        scope.attr("set_tag")(ERROR_TYPE_TAG, ERROR_TYPE_VALUE);
        sentry_sdk.attr("utils").attr("MAX_STRING_LENGTH") = STRING_LIMIT;
        return py::none();
    });
}

void set_sentry_tag(py::object tag, py::object value) {
    ks::with_context(mod["sentry_sdk"].attr("configure_scope")(),
                     [&](py::object scope) { return scope.attr("set_tag")(tag, value); });
}

}  // namespace

PYBIND11_MODULE(boot_setup, m) {
    mod.bind(m);

    mod.import("os");
    mod.import("logging");
    mod.import("sentry_sdk");
    // Makes sure the library's submodule is loaded; the name is then taken by the kernel's own.
    mod.from("sentry_sdk", "utils");
    mod.import("kestrova.utils", "utils");
    mod.module_logger();

    mod.def("setup_sentry", &setup_sentry, py::arg("commit_id") = py::none());
    mod.def("set_sentry_tag", &set_sentry_tag, py::arg("tag"), py::arg("value"));
}
