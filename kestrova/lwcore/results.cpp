// kestrova.lwcore.results: the record of one layer's results in the lightweight core.
//
// Records are compared to tell whether a layer's results changed. The layer's variables are
// never compared, and sample values are arrays compared element-wise.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

#include <memory>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// The error kinds, in the order they are tested and listed.
constexpr const char* ERROR_FIELDS[] = {"code_error", "instantiation_error", "strategy_error"};

void init(py::object self, py::object sample, py::object out_shape, py::object variables, py::object columns,
          py::object code_error, py::object instantiation_error, py::object strategy_error, py::object trained) {
    self.attr("sample") = sample;
    self.attr("out_shape") = out_shape;
    self.attr("variables") = variables;
    self.attr("columns") = columns;
    self.attr("code_error") = code_error;
    self.attr("instantiation_error") = instantiation_error;
    self.attr("strategy_error") = strategy_error;
    self.attr("trained") = trained;
}

bool has_errors(py::object self) {
    for (const char* field : ERROR_FIELDS) {
        if (ks::truthy(self.attr(field))) return true;
    }
    return false;
}

// Walks the error fields as the generator is advanced, so it lists what they hold then, not
// when it was made.
class Errors : public ks::GeneratorBody {
public:
    explicit Errors(py::object self) : self_(std::move(self)) {}

    PyObject* resume(PyObject*) override {
        while (next_ < 3) {
            const char* field = ERROR_FIELDS[next_++];
            py::object value = self_.attr(field);
            if (!value.is_none()) return py::make_tuple(py::str(field), value).release().ptr();
        }
        self_ = py::object();
        return nullptr;
    }

    int traverse(visitproc visit, void* arg) override {
        Py_VISIT(self_.ptr());
        return 0;
    }

    void clear() override { self_ = py::object(); }

private:
    py::object self_;
    int next_ = 0;
};

py::object errors(py::object self) {
    return ks::make_generator(std::make_unique<Errors>(self), "errors", "LayerResults.errors");
}

// `a != b`, taken by its truth.
bool differ(py::handle a, py::handle b) {
    PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), Py_NE);
    if (!result) throw py::error_already_set();
    return ks::truthy(py::reinterpret_steal<py::object>(result));
}

bool eq(py::object self, py::object other) {
    for (const char* field : {"out_shape", "columns", "trained", "code_error", "instantiation_error",
                              "strategy_error"}) {
        if (differ(self.attr(field), other.attr(field))) return false;
    }
    py::object sample = self.attr("sample");
    py::object other_sample = other.attr("sample");
    if (differ(sample.attr("keys")(), other_sample.attr("keys")())) return false;
    for (py::handle key : ks::walk(sample)) {
        py::object values = sample[key];
        py::object other_values = other_sample[key];
        PyObject* unequal = PyObject_RichCompare(values.ptr(), other_values.ptr(), Py_NE);
        if (!unequal) throw py::error_already_set();
        if (ks::truthy(py::reinterpret_steal<py::object>(unequal).attr("any")())) return false;
    }
    return true;
}

}  // namespace

PYBIND11_MODULE(results, m) {
    mod.bind(m);

    ks::ClassBuilder(mod, "LayerResults")
        .method("__init__", &init, py::arg("sample"), py::arg("out_shape"), py::arg("variables"), py::arg("columns"),
                py::arg("code_error"), py::arg("instantiation_error"), py::arg("strategy_error"), py::arg("trained"))
        .property("has_errors", &has_errors)
        .property("errors", &errors)
        .method("__eq__", &eq, py::arg("other"))
        .build();
}
