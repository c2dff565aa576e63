// kestrova.hardware: a sampler of the machine's CPU, GPU and memory load.
//
// Each sampler owns a daemon thread that overwrites three attributes every few seconds. Readers
// take them without a lock: each assignment replaces a whole value, so a reader may see two
// cycles side by side but never a half-written value.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

void init(py::object self, py::object refresh_interval) {
    self.attr("cpu_usage") = py::int_(0);
    self.attr("gpu_usage") = py::int_(0);
    self.attr("mem_usage") = py::int_(0);
    self.attr("_refresh_interval") = refresh_interval;
    py::object thread = mod["threading"].attr("Thread")(py::arg("target") = self.attr("_worker"),
                                                        py::arg("daemon") = true);
    thread.attr("start")();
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
// thread is tearing objects down. So a sampler thread never waits for the GIL while one of its
// C++ frames owns a reference: it sleeps holding only raw references (leaked if the thread ends
// there), and before the interpreter goes down an exit hook lets every cycle in flight finish and
// keeps new cycles from starting.
int cycles_in_flight = 0;  // changed with the GIL held
bool exiting = false;

struct CycleInFlight {
    CycleInFlight() { ++cycles_in_flight; }
    ~CycleInFlight() { --cycles_in_flight; }
};

void sample(py::handle self) {
    CycleInFlight cycle;
    self.attr("cpu_usage") = self.attr("_get_cpu_usage")();
    self.attr("gpu_usage") = self.attr("_get_gpu_usage")();
    self.attr("mem_usage") = self.attr("_get_mem_usage")();
}

void sleep_between_cycles(py::handle self) {
    PyObject* sleep = py::object(mod["time"].attr("sleep")).release().ptr();
    PyObject* interval = py::object(self.attr("_refresh_interval")).release().ptr();
    PyObject* result = PyObject_CallOneArg(sleep, interval);
    Py_DECREF(sleep);
    Py_DECREF(interval);
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

void worker(py::handle self) {
    for (;;) {
        if (!exiting) sample(self);
        sleep_between_cycles(self);
    }
}

// Bounded: a GPU query that hangs must not keep the process from ending.
constexpr double EXIT_WAIT_SECONDS = 5.0;
constexpr double EXIT_POLL_SECONDS = 0.002;

void let_cycles_finish() {
    exiting = true;
    py::object time = py::module_::import("time");
    double deadline = time.attr("monotonic")().cast<double>() + EXIT_WAIT_SECONDS;
    while (cycles_in_flight > 0 && time.attr("monotonic")().cast<double>() < deadline) {
        time.attr("sleep")(EXIT_POLL_SECONDS);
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

    ks::import_module("atexit").attr("register")(ks::builtin("let_cycles_finish", &let_cycles_finish));
}
