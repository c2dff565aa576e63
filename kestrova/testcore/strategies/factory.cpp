// kestrova.testcore.strategies.factory: turns the names of the tests a user asked for into the
// strategies a model test is made of: one model strategy for all of them, and a test strategy
// and a results strategy per test.
#include "ks/toolkit.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

// `test == name`, with the test's own equality first, as the comparison in Python code runs.
bool is_test(const py::object& test, const char* name) {
    PyObject* result = PyObject_RichCompare(test.ptr(), py::str(name).ptr(), Py_EQ);
    if (!result) throw py::error_already_set();
    return ks::truthy(py::reinterpret_steal<py::object>(result));
}

// A message made of f"{test}" and its context, kept a str all the way: a name may hold any
// character a str holds (a lone surrogate from JSON, a NUL), and the message shows it whole.
py::str message_about(const py::object& test, const char* format) {
    PyObject* text = PyObject_Format(test.ptr(), nullptr);
    if (!text) throw py::error_already_set();
    py::str held = py::reinterpret_steal<py::str>(text);
    PyObject* message = PyUnicode_FromFormat(format, held.ptr());
    if (!message) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(message);
}

py::object make_model_strategy(py::object, py::object tests, py::object training_model) {
    auto asked = [&](const char* name) { return ks::contains(tests, py::str(name)); };
    auto should_return_inputs = [&] { return asked("outputs_visualization"); };
    auto should_return_outputs = [&] {
        return asked("confusion_matrix") || asked("classification_metrics") || asked("segmentation_metrics") ||
               asked("outputs_visualization");
    };
    bool return_inputs = should_return_inputs();
    bool return_outputs = should_return_outputs();
    return mod["LoadInferenceModel"](training_model, py::arg("return_inputs") = return_inputs,
                                     py::arg("return_outputs") = return_outputs);
}

py::object make_test_strategy(py::object, py::object test, py::object /* model_id */, py::object training_model,
                              py::object model_inputs, py::object model_outputs, py::object data_iterator,
                              py::object model_categories, py::object compatible_output_layers,
                              py::object explainer_factory) {
    if (is_test(test, "confusion_matrix")) {
        // A layer the model has no categories for still gets its matrix, labelled by index.
        py::dict categories;
        for (py::handle layer_id : ks::walk(compatible_output_layers.attr("keys")())) {
            categories[layer_id] = model_categories.attr("get")(layer_id);
        }
        return mod["ConfusionMatrix"](model_outputs, compatible_output_layers, categories);
    }
    if (is_test(test, "segmentation_metrics")) return mod["MetricsTable"](model_outputs, compatible_output_layers);
    if (is_test(test, "classification_metrics")) return mod["MetricsTable"](model_outputs, compatible_output_layers);
    if (is_test(test, "outputs_visualization")) {
        return mod["OutputVisualization"](model_inputs, model_outputs, compatible_output_layers);
    }
    if (is_test(test, "shap_values")) {
        return mod["ShapValues"](data_iterator, training_model, py::arg("explainer_factory") = explainer_factory);
    }
    ks::raise(PyExc_ValueError, message_about(test, "Undefined test '%U'"));
}

py::object make_results_strategy(py::object, py::object test, py::object results) {
    if (is_test(test, "confusion_matrix")) return mod["ProcessConfusionMatrix"](results);
    if (is_test(test, "segmentation_metrics") || is_test(test, "classification_metrics")) {
        return mod["ProcessMetricsTable"](results);
    }
    if (is_test(test, "outputs_visualization")) return mod["ProcessOutputsVisualization"](results);
    if (is_test(test, "shap_values")) return mod["ProcessShapValues"](results);
    ks::raise(mod["KernelError"], message_about(test, "%U is not supported yet."));
}

}  // namespace

PYBIND11_MODULE(factory, m) {
    mod.bind(m);
    mod.from("kestrova.utils", "KernelError");
    mod.from("kestrova.testcore.strategies.probe_strategies", "LoadInferenceModel");
    for (const char* name : {"ConfusionMatrix", "MetricsTable", "OutputVisualization", "ShapValues"}) {
        mod.from("kestrova.testcore.strategies.teststrategies", name);
    }
    for (const char* name : {"ProcessConfusionMatrix", "ProcessMetricsTable", "ProcessOutputsVisualization",
                             "ProcessShapValues"}) {
        mod.from("kestrova.testcore.strategies.resultsstrategies", name);
    }

    ks::ClassBuilder(mod, "TestStrategyFactory")
        .method("make_model_strategy", &make_model_strategy, py::arg("tests"), py::arg("training_model"))
        .method("make_test_strategy", &make_test_strategy, py::arg("test"), py::arg("model_id"),
                py::arg("training_model"), py::arg("model_inputs"), py::arg("model_outputs"),
                py::arg("data_iterator"), py::arg("model_categories"), py::arg("compatible_output_layers"),
                py::arg("explainer_factory"))
        .method("make_results_strategy", &make_results_strategy, py::arg("test"), py::arg("results"))
        .build();
}
