// kestrova.hardware: a sampler of the machine's CPU, GPU and memory load.
//
// Each sampler owns a daemon thread that overwrites three attributes every few seconds. Readers
// take them without a lock: each assignment replaces a whole value, so a reader may see two
// cycles side by side but never a half-written value.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <algorithm>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// Set by the exit hook (see "Interpreter exit" below); changed and read with the GIL held.
bool exiting = false;
// Every sampler thread started and not seen ended, for the exit hook to join. Never freed: it
// must outlive the interpreter's own teardown.
PyObject* sampler_threads = nullptr;

void init(py::object self, py::object refresh_interval) {
    self.attr("cpu_usage") = py::int_(0);
    self.attr("gpu_usage") = py::int_(0);
    self.attr("mem_usage") = py::int_(0);
    self.attr("_refresh_interval") = refresh_interval;
    py::object thread = mod["threading"].attr("Thread")(py::arg("target") = self.attr("_worker"),
                                                        py::arg("daemon") = true);
    thread.attr("start")();

    if (!sampler_threads) sampler_threads = py::list().release().ptr();
    py::list running;
    for (py::handle started : ks::walk(sampler_threads)) {
        if (ks::truthy(started.attr("is_alive")())) running.append(started);
    }
    running.append(thread);
    if (PyList_SetSlice(sampler_threads, 0, PY_SSIZE_T_MAX, running.ptr()) < 0) throw py::error_already_set();
}

py::object get_cpu_usage(py::object) {
    return mod["psutil"].attr("cpu_percent")();
}

py::object get_mem_usage(py::object) {
    py::dict memory = ks::dict_copy(mod["psutil"].attr("virtual_memory")().attr("_asdict")());
    return memory["percent"];
}

py::object get_gpu_usage(py::object) {
    py::object gpus;
    try {
        gpus = mod["GPUtil"].attr("getGPUs")();
    } catch (py::error_already_set& err) {
        // No driver, no nvidia-smi, or a tool that answers nonsense: the load is simply unknown.
        if (!ks::is_exception(err)) throw;
        return py::str("");
    }

    py::object isnan = mod["math"].attr("isnan");
    py::list loads;
    for (py::handle gpu : ks::walk(gpus)) {
        py::object load = gpu.attr("load");
        if (ks::truthy(isnan(load))) {
            loads.append(py::int_(0));
        } else {
            loads.append(load * py::int_(100));
        }
    }
    if (loads.empty()) return py::str("");

    py::object total = py::int_(0);
    for (py::handle load : ks::walk(loads)) total = total + load;
    py::object average = total / py::int_(static_cast<Py_ssize_t>(loads.size()));
    // Below one percent reads 1: with a GPU present the load never shows the 0 that means
    // "not sampled yet".
    if (py::int_(average).equal(py::int_(0))) return py::int_(1);
    return average;
}

// Interpreter exit and the sampler threads.
//
// At exit the interpreter ends a daemon thread the moment it waits for the GIL again, and ends it
// by unwinding its stack: the destructors of C++ frames then run without the GIL while the main
// thread is tearing objects down. So before the interpreter goes down an exit hook stops every
// sampler and joins its thread: the loop ends after the cycle in flight, and a sleep is taken in
// short slices that look at the stop in between, so the default three seconds never hold up the
// exit. Should a thread still run when the hook gives up (a GPU query that hangs), it sleeps
// holding only raw references (leaked if the thread ends there).
void sample(py::handle self) {
    self.attr("cpu_usage") = self.attr("_get_cpu_usage")();
    self.attr("gpu_usage") = self.attr("_get_gpu_usage")();
    self.attr("mem_usage") = self.attr("_get_mem_usage")();
}

constexpr double SLEEP_SLICE_SECONDS = 0.05;

// time.sleep(seconds) as a raw call: no owned reference lives in these frames while the call
// waits for the GIL. False, with the error set, when it raises.
bool raw_sleep(PyObject* sleep, PyObject* seconds) {
    PyObject* result = PyObject_CallOneArg(sleep, seconds);
    Py_XDECREF(result);
    return result != nullptr;
}

// A plain number of seconds that time.sleep takes, as a double; anything else (negative, NaN, a
// string, another type) goes to time.sleep whole, for its own answer.
bool sliceable(PyObject* interval, double* seconds) {
    if (PyFloat_CheckExact(interval)) {
        *seconds = PyFloat_AS_DOUBLE(interval);
    } else if (PyLong_CheckExact(interval)) {
        *seconds = PyLong_AsDouble(interval);
        if (*seconds == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    } else {
        return false;
    }
    return *seconds >= 0 && *seconds < 1e9;
}

void sleep_between_cycles(py::handle self) {
    PyObject* sleep = py::object(mod["time"].attr("sleep")).release().ptr();
    PyObject* interval = py::object(self.attr("_refresh_interval")).release().ptr();
    double remaining;
    bool slept;
    if (!sliceable(interval, &remaining)) {
        slept = raw_sleep(sleep, interval);
    } else {
        do {
            PyObject* step = PyFloat_FromDouble(std::min(remaining, SLEEP_SLICE_SECONDS));
            slept = step && raw_sleep(sleep, step);
            if (step) remaining -= PyFloat_AS_DOUBLE(step);
            Py_XDECREF(step);
        } while (slept && remaining > 0 && !exiting);
    }
    Py_DECREF(sleep);
    Py_DECREF(interval);
    if (!slept) throw py::error_already_set();
}

void worker(py::handle self) {
    while (!exiting) {
        sample(self);
        if (exiting) break;
        sleep_between_cycles(self);
    }
}

// Bounded: a GPU query that hangs must not keep the process from ending.
constexpr double EXIT_WAIT_SECONDS = 5.0;

void stop_samplers() {
    exiting = true;
    if (!sampler_threads) return;
    py::object monotonic = py::module_::import("time").attr("monotonic");
    double deadline = monotonic().cast<double>() + EXIT_WAIT_SECONDS;
    for (py::handle thread : ks::walk(sampler_threads)) {
        double left = deadline - monotonic().cast<double>();
        if (left <= 0) break;
        thread.attr("join")(left);
    }
}

}  // namespace

PYBIND11_MODULE(hardware, m) {
    mod.bind(m);

    mod.import("time");
    mod.import("threading");
    mod.import("psutil");
    mod.import("GPUtil");
    mod.import("math");

    ks::ClassBuilder(mod, "HardwareStats")
        .method("__init__", &init, py::arg("refresh_interval") = 3)
        .method("_get_cpu_usage", &get_cpu_usage)
        .method("_get_mem_usage", &get_mem_usage)
        .method("_get_gpu_usage", &get_gpu_usage)
        .method("_worker", &worker)
        .build();

    ks::import_module("atexit").attr("register")(ks::builtin("stop_samplers", &stop_samplers));
}
