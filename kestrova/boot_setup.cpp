// kestrova.boot_setup: connects the kernel process to the error-reporting service.
//
// The service's address (DSN) is a deployment setting read from the environment when reporting
// is set up; there is no built-in one. Without it the library is initialised with an empty DSN,
// which leaves it inactive: nothing is sent.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <cctype>
#include <cstring>
#include <string>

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

// ---------------------------------------------------------------------------------------------
// What no report may carry: the callers' tokens. The filter below runs on every event whoever set
// reporting up, so it holds even when a report was built from frames that held a token: such
// frames' local variables are dropped whole (a token can sit in any of them, under any name), the
// values under the token keys are replaced, and so is the token of any "Bearer ..." text.

// Entries that carry a token, under the names the request scope, the WSGI environ and HTTP headers
// give them (compared without regard to case).
const char* const TOKEN_KEYS[] = {"auth_token",         "auth_token_raw", "authorization",
                                  "http_authorization", "x-tamsel-token", "http_x_tamsel_token"};
const char* const FILTERED = "[Filtered]";
// Far deeper than the library nests an event; the bound only stops self-containing values.
constexpr int MAX_DEPTH = 64;

bool is_token_key(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    // Compared as str: a key may hold any character (a lone surrogate, a NUL) and is then simply
    // not a token's name.
    py::str lowered(key.attr("lower")());
    for (const char* token_key : TOKEN_KEYS) {
        if (PyUnicode_CompareWithASCIIString(lowered.ptr(), token_key) == 0) return true;
    }
    return false;
}

bool is_token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~+/=", c) != nullptr;
}

// `text` with the token after every "Bearer" replaced; `text` itself when it holds none.
py::object without_bearer_tokens(py::handle text) {
    // Scanned as UTF-8 bytes, with lone surrogates passed through: a token is ASCII, and every
    // other character comes back unchanged.
    py::str whole(text);
    PyObject* encoded = PyUnicode_AsEncodedString(whole.ptr(), "utf-8", "surrogatepass");
    if (!encoded) throw py::error_already_set();
    py::bytes held = py::reinterpret_steal<py::bytes>(encoded);
    std::string in(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    static const std::string bearer = "bearer";
    std::string out;
    size_t copied = 0;
    bool changed = false;
    for (size_t at = 0; at + bearer.size() < in.size(); ++at) {
        bool word = (at == 0 || !std::isalnum(static_cast<unsigned char>(in[at - 1])));
        if (!word) continue;
        size_t i = 0;
        while (i < bearer.size() && std::tolower(static_cast<unsigned char>(in[at + i])) == bearer[i]) ++i;
        if (i < bearer.size()) continue;
        size_t gap = at + bearer.size();
        size_t start = gap;
        while (start < in.size() && std::isspace(static_cast<unsigned char>(in[start]))) ++start;
        if (start == gap) continue;
        size_t end = start;
        while (end < in.size() && is_token_char(in[end])) ++end;
        if (end == start) continue;
        out.append(in, copied, start - copied);
        out += FILTERED;
        copied = end;
        at = end - 1;
        changed = true;
    }
    if (!changed) return py::reinterpret_borrow<py::object>(text);
    out.append(in, copied, std::string::npos);
    PyObject* cleaned = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (!cleaned) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(cleaned);
}

// `value` cleaned of tokens: dictionaries and lists in place (the event is the library's own
// serialized copy), texts and tuples by a replacement, which the caller stores.
py::object without_tokens(py::handle value, int depth) {
    py::object same = py::reinterpret_borrow<py::object>(value);
    if (depth > MAX_DEPTH) return same;
    if (PyUnicode_Check(value.ptr())) return without_bearer_tokens(value);
    if (PyDict_Check(value.ptr())) {
        py::dict dict = py::reinterpret_borrow<py::dict>(value);
        for (py::handle key : ks::snapshot(dict.attr("keys")())) {
            if (is_token_key(key)) {
                dict[key] = FILTERED;
                continue;
            }
            py::object item = dict[key];
            if (py::str("frames").equal(key) && PyList_Check(item.ptr())) {
                // A stack trace's frames: their local variables go, whatever they hold.
                for (py::handle frame : ks::walk(item)) {
                    if (PyDict_Check(frame.ptr()) && ks::contains(frame, py::str("vars"))) {
                        PyDict_DelItemString(frame.ptr(), "vars");
                    }
                }
            }
            py::object clean = without_tokens(item, depth + 1);
            if (!clean.is(item)) dict[key] = clean;
        }
        return same;
    }
    if (PyList_Check(value.ptr())) {
        py::list list = py::reinterpret_borrow<py::list>(value);
        for (size_t i = 0; i < list.size(); ++i) {
            py::object item = list[i];
            py::object clean = without_tokens(item, depth + 1);
            if (!clean.is(item)) list[i] = clean;
        }
        return same;
    }
    if (PyTuple_Check(value.ptr())) {
        py::list items = py::reinterpret_steal<py::list>(PySequence_List(value.ptr()));
        if (!items) throw py::error_already_set();
        without_tokens(items, depth);
        return py::tuple(items);
    }
    return same;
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
    without_tokens(event, 0);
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
