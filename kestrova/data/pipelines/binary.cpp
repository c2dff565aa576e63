// kestrova.data.pipelines.binary: the feature pipeline of a two-valued column.
//
// Booleans and int32 numbers are cast to float32; words are looked up, case-insensitively, in a
// table of yes-words ("true", "spam") and no-words ("false", "ham"). Anything else a column may
// hold reads as 0.0: a binary feature has no third value to put it in.
#include "ks/toolkit.hpp"
#include "pipelines/pipeline.hpp"

#include <iterator>

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

const char* const kPositiveWords[] = {"true", "spam"};
const char* const kNegativeWords[] = {"false", "ham"};

// ---------------------------------------------------------------------------------------------
// PreprocessingStep

void build(py::object self, py::object /*tensor_shape*/) {
    self.attr("lookup_string") = self.attr("_build_string_lookup")();
    self.attr("lookup_number") = self.attr("_build_number_lookup")();
}

py::object call(py::object self, py::object x) {
    py::object tf = mod["tf"];
    py::object dtype = x.attr("dtype");
    if (dtype.equal(tf.attr("int32")) || dtype.equal(tf.attr("bool"))) {
        return self.attr("lookup_number")(x);
    }
    if (dtype.equal(tf.attr("string"))) {
        return self.attr("lookup_string")(x);
    }
    throw py::value_error("Invalid Binary inputs");
}

// The number lookup: a plain cast, so an int32 keeps its value (2 becomes 2.0).
py::object cast_to_float(py::object x) {
    py::object tf = mod["tf"];
    return tf.attr("cast")(x, tf.attr("float32"));
}

py::object build_number_lookup(py::object /*self*/) {
    return mod.function("func", "PreprocessingStep._build_number_lookup.<locals>.func", &cast_to_float,
                        py::arg("x"));
}

// The string lookup `func(x)`, closing over its stage: it reads the stage's table when it runs,
// so a stage rebuilt later maps with its new table.
py::object lookup_words(py::tuple captured, py::object x) {
    py::object tf = mod["tf"];
    return captured[0].attr("table").attr("lookup")(tf.attr("strings").attr("lower")(x));
}

py::object build_string_lookup(py::object self) {
    py::object tf = mod["tf"];
    py::list keys;
    py::list values;
    for (const char* word : kPositiveWords) keys.append(py::str(word));
    for (const char* word : kNegativeWords) keys.append(py::str(word));
    for (size_t i = 0; i < std::size(kPositiveWords); ++i) values.append(py::float_(1.0));
    for (size_t i = 0; i < std::size(kNegativeWords); ++i) values.append(py::float_(0.0));

    py::object init = tf.attr("lookup").attr("KeyValueTensorInitializer")(tf.attr("constant")(keys),
                                                                          tf.attr("constant")(values));
    self.attr("table") = tf.attr("lookup").attr("StaticHashTable")(init, py::arg("default_value") = 0);

    // The stage holds the function and the function the stage: the closure shows its captured
    // stage to the cycle collector, so the pair is collected.
    return mod.closure("func", "PreprocessingStep._build_string_lookup.<locals>.func", py::make_tuple(self),
                       &lookup_words, py::arg("x"));
}

// ---------------------------------------------------------------------------------------------
// BinaryPipelineBuilder

py::object compute_processing_metadata(py::object /*self*/, py::object /*preprocessing*/, py::object /*dataset*/,
                                       py::object /*on_status_updated*/) {
    // Always one output unit, whatever the column holds.
    py::dict preprocessing_metadata;
    preprocessing_metadata["n_categories"] = 1;
    return py::make_tuple(preprocessing_metadata, py::dict());
}

}  // namespace

PYBIND11_MODULE(binary, m) {
    mod.bind(m);
    mod.import("tensorflow", "tf");
    ks::import_pipeline_bases(mod);

    py::object step = ks::ClassBuilder(mod, "PreprocessingStep", {mod["BasePipeline"]})
        .method("build", &build, py::arg("tensor_shape"))
        .method("call", &call, py::arg("x"))
        .method("_build_number_lookup", &build_number_lookup)
        .method("_build_string_lookup", &build_string_lookup)
        .build();

    ks::preprocessing_only_builder(mod, "BinaryPipelineBuilder", step, &compute_processing_metadata);
}
