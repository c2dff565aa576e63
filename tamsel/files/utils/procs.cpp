// tamsel.files.utils.procs: running a callable on a main thread.
//
// Some libraries (native dialogs among them) only work on a process's main thread. Off the main
// thread, the callable runs on the main thread of a child process, and its result, or its
// exception with the child's traceback, comes back pickled through a queue.
#include "ks/toolkit.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// How long the caller waits for the child's message before it looks whether the child still
// lives; and how long it still listens once the child has ended, for a message that was on its
// way as the child ended.
constexpr double WAIT_STEP_SECONDS = 0.2;
constexpr double LAST_WORD_SECONDS = 1.0;

bool is_main_thread() {
    py::module_ threading = ks::import_module("threading");
    py::object current_thread = threading.attr("current_thread");
    py::object main_thread = threading.attr("main_thread");
    return current_thread().attr("ident").equal(main_thread().attr("ident"));
}

py::object call(py::handle fn, py::handle args, py::handle kwargs) {
    return fn(*py::tuple(py::reinterpret_borrow<py::object>(args)), **py::dict(py::reinterpret_borrow<py::object>(kwargs)));
}

py::object pass_through(py::object q, py::object fn, py::object args, py::object kwargs) {
    py::object ret;
    int rc = 0;
    try {
        ret = call(fn, args, kwargs);
    } catch (py::error_already_set& err) {
        // Whatever ends the callable, an exit request included, goes back to the caller, with
        // the traceback that a handler's sys.exc_info() gives.
        ret = ks::exc_info(err);
        rc = 1;
    }
    q.attr("put")(mod["pickle"].attr("dumps")(ret));
    py::module_::import("builtins").attr("exit")(rc);
    return py::none();
}

// The child's one message. A child that ends without one (its result could not be pickled, it
// was killed) is an error, never an endless wait.
py::object child_message(py::object q, py::object p) {
    py::object Empty = ks::import_from("queue", "Empty");
    for (;;) {
        try {
            return q.attr("get")(py::arg("timeout") = WAIT_STEP_SECONDS);
        } catch (py::error_already_set& err) {
            if (!err.matches(Empty)) throw;
        }
        if (ks::truthy(p.attr("is_alive")())) continue;
        try {
            return q.attr("get")(py::arg("timeout") = LAST_WORD_SECONDS);
        } catch (py::error_already_set& err) {
            if (!err.matches(Empty)) throw;
        }
        p.attr("join")();
        ks::raise(PyExc_RuntimeError, py::str("The child process ended with exit code {} without sending a result.")
                                          .format(p.attr("exitcode")));
    }
}

py::object run_on_main_thread(py::object fn, py::args args, py::kwargs kwargs) {
    if (ks::truthy(mod["_is_main_thread"]())) return call(fn, args, kwargs);
    py::object q = mod["Queue"]();
    py::object p = mod["Process"](py::arg("target") = mod["pass_through"],
                                  py::arg("args") = py::make_tuple(q, fn, args, kwargs));
    p.attr("start")();
    py::object pickled = child_message(q, p);
    p.attr("join")();
    py::object ret = mod["pickle"].attr("loads")(pickled);
    if (!py::object(p.attr("exitcode")).equal(py::int_(0))) {
        if (py::hasattr(ret, "__iter__")) {
            mod["reraise"](*ret);
        }
        py::str message = py::str("Internal Error: expected an exception but received {}.").format(ret);
        ks::raise(PyExc_Exception, message);
    }
    return ret;
}

}  // namespace

PYBIND11_MODULE(procs, m) {
    mod.bind(m);
    mod.from("multiprocessing", "Queue");
    mod.from("multiprocessing", "Process");
    mod.from("six", "reraise");
    mod.from("tblib", "pickling_support");
    mod["pickling_support"].attr("install")();
    mod.import("pickle");
    mod.import("sys");

    mod.def("_is_main_thread", &is_main_thread);
    mod.def("pass_through", &pass_through, py::arg("q"), py::arg("fn"), py::arg("args"), py::arg("kwargs"));
    mod.def("run_on_main_thread", &run_on_main_thread, py::arg("fn"));
}
