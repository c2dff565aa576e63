// kestrova.data.pipelines.text: the feature pipeline of a free-text column.
//
// Preprocessing a dataset fits a word tokenizer on every text of the column and keeps it, as the
// tokenizer's own JSON, in the feature's metadata; the stage rebuilds it from there and turns
// each text into a bag of words: element k counts the word of index k, element 0 is unused.
#include "ks/toolkit.hpp"
#include "pipelines/pipeline.hpp"
#include "ks/walk.hpp"

namespace py = pybind11;

namespace {

ks::ModuleRef mod;

py::object text_module() {
    return mod["tf"].attr("keras").attr("preprocessing").attr("text");
}

// ---------------------------------------------------------------------------------------------
// PreprocessingStep

void build(py::object self, py::object /*input_shape*/) {
    py::object metadata = self.attr("metadata");
    self.attr("_tokenizer") = text_module().attr("tokenizer_from_json")(metadata[py::str("tokenizer")]);
    self.attr("word_index") = self.attr("_tokenizer").attr("word_index");
    self.attr("num_words") = py::int_(py::len(self.attr("word_index")));
}

py::object call(py::object self, py::object x) {
    py::object tf = mod["tf"];
    // One text per call; the vectorising is the tokenizer's host code, run by TensorFlow as an op.
    py::list inputs;
    inputs.append(x);
    return tf.attr("py_function")(self.attr("tokenize"), inputs, tf.attr("float32"));
}

py::object tokenize(py::object self, py::object text_tensor) {
    py::object tf = mod["tf"];
    py::object text = text_tensor.attr("numpy")().attr("decode")();
    py::list texts;
    texts.append(text);
    py::object matrix = self.attr("_tokenizer").attr("texts_to_matrix")(texts, py::arg("mode") = "count")[py::int_(0)];
    return tf.attr("constant")(matrix, py::arg("dtype") = tf.attr("float32"));
}

// ---------------------------------------------------------------------------------------------
// TextPipelineBuilder

py::object compute_processing_metadata(py::object /*self*/, py::object /*preprocessing*/, py::object dataset,
                                       py::object on_status_updated) {
    py::object tokenizer = text_module().attr("Tokenizer")();
    py::int_ size(py::len(dataset));

    // Every text is decoded (and reported) before the one fitting pass over all of them.
    py::list decoded;
    Py_ssize_t i = 0;
    for (py::handle x : ks::walk(dataset)) {
        decoded.append(x.attr("numpy")().attr("decode")());
        if (ks::truthy(on_status_updated)) {
            on_status_updated(py::arg("index") = py::int_(i), py::arg("size") = size);
        }
        ++i;
    }
    tokenizer.attr("fit_on_texts")(decoded);

    py::dict metadata;
    metadata["tokenizer"] = tokenizer.attr("to_json")();
    return py::make_tuple(metadata, py::dict());
}

}  // namespace

PYBIND11_MODULE(text, m) {
    mod.bind(m);
    mod.import("tensorflow", "tf");
    ks::import_pipeline_bases(mod);

    py::object step = ks::ClassBuilder(mod, "PreprocessingStep", {mod["BasePipeline"]})
        .method("build", &build, py::arg("input_shape"))
        .method("call", &call, py::arg("x"))
        .method("tokenize", &tokenize, py::arg("text_tensor"))
        .build();

    ks::preprocessing_only_builder(mod, "TextPipelineBuilder", step, &compute_processing_metadata);
}
