// static_file_server.site_starter: waits for the front-end server and opens it in the browser.
//
// Run as a process of its own (the console script `kestrova-launcher`): it probes the front-end
// server's port until a connection succeeds, hands the front-end's address to the system's
// opener, logs whether a browser came up (and if not, how to open the front-end by hand), and
// then idles so that a process runner sees it alive. `_host` and `_port` are read at
// every call, and `platform`, `socket` and `time` are looked up when they are used, so that a
// caller may point the launcher elsewhere and tests may substitute them.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const HOST = "localhost";
constexpr int PORT = 8080;
const char* const SCHEME = "http://";
const char* const TOKEN_VARIABLE = "KS_FILE_SERVING_TOKEN";
const char* const TOKEN_QUERY = "/?token=";
// Where the user can read the token (the runner sets it), named when no browser could be opened.
const char* const TOKEN_FILE_VARIABLE = "KS_FILE_SERVING_TOKEN_FILE";
const char* const LOGGER = "static_file_server.site_starter";
constexpr double CONNECT_TIMEOUT = 0.5;
constexpr int RETRY_PAUSE = 1;
constexpr int IDLE_PERIOD = 3600;

// str(value), as an f-string or str() in Python gives it.
py::object str_of(py::handle value) {
    PyObject* text = PyObject_Str(value.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

py::object get_url() {
    py::object url = py::str(SCHEME) + str_of(mod["_host"]) + py::str(":") + str_of(mod["_port"]);
    py::object token = mod["os"].attr("environ").attr("get")(TOKEN_VARIABLE);
    // Unchanged, not percent-encoded: the front-end's token page compares it as it comes.
    if (ks::truthy(token)) url = url + py::str(TOKEN_QUERY) + token;
    return url;
}

py::object get_start_command() {
    py::object os_platform = ks::import_module("platform").attr("system")();
    if (ks::contains(os_platform, py::str("Windows"))) return py::str("start");
    if (ks::contains(os_platform, py::str("Darwin"))) return py::str("open");
    if (ks::contains(os_platform, py::str("Linux"))) return py::str("xdg-open");
    PyErr_SetObject(PyExc_Exception, (py::str("Unknown platform: ") + os_platform).ptr());
    throw py::error_already_set();
}

// Says whether the browser came up; when not, how to open the front-end by hand. The address is
// logged without its token, which never goes into a log.
void report(py::handle failure) {
    py::object logger = ks::import_module("logging").attr("getLogger")(LOGGER);
    py::object address = py::str(SCHEME) + str_of(mod["_host"]) + py::str(":") + str_of(mod["_port"]) + py::str("/");
    if (failure.is_none()) {
        logger.attr("info")("opened %s in the browser", address);
        return;
    }
    py::object token = mod["os"].attr("environ").attr("get")(TOKEN_VARIABLE);
    if (!ks::truthy(token)) {
        logger.attr("warning")("no browser could be opened (%s); open %s by hand", failure, address);
        return;
    }
    py::object file = mod["os"].attr("environ").attr("get")(TOKEN_FILE_VARIABLE);
    py::object token_is = ks::truthy(file) ? py::object(py::str("the contents of ") + file)
                                           : py::object(py::str("the installation's access token"));
    logger.attr("warning")("no browser could be opened (%s); open %s?token=<token> by hand, <token> being %s",
                           failure, address, token_is);
}

void launch() {
    // The opener is named first: on a system without one nothing else is done.
    py::object command = mod["get_start_command"]();
    py::object url = mod["get_url"]();
    py::object failure = py::none();
    try {
        if (command.equal(py::str("start"))) {
            // `start` is the command interpreter's; the shell call behind it opens the address
            // with its registered application directly.
            mod["os"].attr("startfile")(url);
        } else {
            // An argument vector, never a command line: nothing in the address is interpreted.
            py::list argv;
            argv.append(command);
            argv.append(url);
            py::object status = ks::import_module("subprocess").attr("call")(argv);
            if (status.not_equal(py::int_(0))) failure = command + py::str(" exited with status ") + str_of(status);
        }
    } catch (py::error_already_set& e) {
        // A missing opener is like a browser that does not come up: the launcher goes on idling,
        // and the user can still open the front-end by hand.
        if (!e.matches(PyExc_OSError)) throw;
        failure = command + py::str(": ") + str_of(e.value());
    }
    report(failure);
}

void awaitHostPortOpen() {
    py::object socket = ks::import_module("socket");
    py::tuple location = py::make_tuple(mod["_host"], mod["_port"]);
    py::object connection_status = py::int_(-1);
    while (connection_status.not_equal(py::int_(0))) {
        py::object a_socket = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
        try {
            a_socket.attr("settimeout")(CONNECT_TIMEOUT);
            connection_status = a_socket.attr("connect_ex")(location);
            mod["time"].attr("sleep")(RETRY_PAUSE);
        } catch (py::error_already_set&) {
            a_socket.attr("close")();
            throw;
        }
        a_socket.attr("close")();
    }
}

void launchAndKeepAlive() {
    mod["awaitHostPortOpen"]();
    mod["launch"]();
    for (;;) mod["time"].attr("sleep")(IDLE_PERIOD);
}

}  // namespace

PYBIND11_MODULE(site_starter, m) {
    mod.bind(m);

    mod.import("os");
    mod.import("time");
    mod.import("sys");
    mod.set("_host", py::str(HOST));
    mod.set("_port", py::int_(PORT));

    mod.def("launch", &launch);
    mod.def("get_url", &get_url);
    mod.def("get_start_command", &get_start_command);
    mod.def("awaitHostPortOpen", &awaitHostPortOpen);
    mod.def("launchAndKeepAlive", &launchAndKeepAlive);

    if (mod.name().equal(py::str("__main__"))) launchAndKeepAlive();
}
