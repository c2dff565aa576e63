"""The test strategy factory, with the strategy classes it constructs replaced by recorders."""
import pytest

import hostile

import kestrova.testcore.strategies.factory as factory
from kestrova.testcore.strategies import resultsstrategies, teststrategies
from kestrova.testcore.strategies.factory import TestStrategyFactory
from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel
from kestrova.utils import KernelError

STRATEGIES = ["ConfusionMatrix", "MetricsTable", "OutputVisualization", "ShapValues", "ProcessConfusionMatrix",
              "ProcessMetricsTable", "ProcessOutputsVisualization", "ProcessShapValues"]


class Made:
    def __init__(self, name, args, kwargs):
        self.name, self.args, self.kwargs = name, args, kwargs

    def __eq__(self, other):
        return (self.name, self.args, self.kwargs) == other

    def __repr__(self):
        return f"Made({self.name}, {self.args}, {self.kwargs})"


@pytest.fixture
def recorders(monkeypatch):
    for name in STRATEGIES + ["LoadInferenceModel"]:
        monkeypatch.setattr(factory, name, lambda *args, _name=name, **kwargs: Made(_name, args, kwargs))


def test_module_and_class_shape():
    names = [k for k in vars(factory) if not k.startswith("__")]
    assert names == ["KernelError", "LoadInferenceModel"] + STRATEGIES + ["TestStrategyFactory"]
    assert factory.KernelError is KernelError and factory.LoadInferenceModel is LoadInferenceModel
    assert factory.ConfusionMatrix is teststrategies.ConfusionMatrix
    assert factory.ProcessShapValues is resultsstrategies.ProcessShapValues
    assert TestStrategyFactory.__bases__ == (object,)
    assert [k for k in vars(TestStrategyFactory) if not k.startswith("__")] == [
        "make_model_strategy", "make_test_strategy", "make_results_strategy"]
    assert vars(TestStrategyFactory()) == {}


@pytest.mark.parametrize("tests, flags", [
    (["shap_values"], (False, False)),
    (["confusion_matrix"], (False, True)),
    (["segmentation_metrics"], (False, True)),
    (["classification_metrics"], (False, True)),
    (["outputs_visualization"], (True, True)),
    ([], (False, False)),
    (["accuracy", "Confusion_Matrix"], (False, False)),
    (["shap_values", "outputs_visualization", "confusion_matrix", "confusion_matrix"], (True, True)),
    (("confusion_matrix", "shap_values"), (False, True)),
])
def test_model_strategy_flags(tests, flags):
    strategy = TestStrategyFactory().make_model_strategy(tests, "model")
    assert type(strategy) is LoadInferenceModel and strategy.model == "model"
    assert (strategy._return_inputs, strategy._return_outputs) == flags
    assert all(type(flag) is bool for flag in flags)


def test_model_strategy_is_constructed_by_keyword(recorders):
    made = TestStrategyFactory().make_model_strategy(tests=["confusion_matrix"], training_model="m")
    assert made == ("LoadInferenceModel", ("m",), {"return_inputs": False, "return_outputs": True})


ARGS = dict(model_id="id", training_model="model", model_inputs="inputs", model_outputs="outputs",
            data_iterator="data", model_categories={"a": ["cat", "dog"], "z": ["x"]},
            compatible_output_layers={"b": 1, "a": 2}, explainer_factory="explainers")


@pytest.mark.parametrize("test, expected", [
    ("confusion_matrix", ("ConfusionMatrix", ("outputs", {"b": 1, "a": 2}, {"b": None, "a": ["cat", "dog"]}), {})),
    ("segmentation_metrics", ("MetricsTable", ("outputs", {"b": 1, "a": 2}), {})),
    ("classification_metrics", ("MetricsTable", ("outputs", {"b": 1, "a": 2}), {})),
    ("outputs_visualization", ("OutputVisualization", ("inputs", "outputs", {"b": 1, "a": 2}), {})),
    ("shap_values", ("ShapValues", ("data", "model"), {"explainer_factory": "explainers"})),
])
def test_test_strategies(recorders, test, expected):
    made = TestStrategyFactory().make_test_strategy(test, **ARGS)
    assert made == expected
    if test == "confusion_matrix":
        assert list(made.args[2]) == ["b", "a"]  # the order of the compatible layers' keys
    # the model id plays no part
    assert TestStrategyFactory().make_test_strategy(test, *{**ARGS, "model_id": object()}.values()) == expected


def test_confusion_matrix_with_no_compatible_layer(recorders):
    made = TestStrategyFactory().make_test_strategy("confusion_matrix", **{**ARGS, "compatible_output_layers": {}})
    assert made == ("ConfusionMatrix", ("outputs", {}, {}), {})


@pytest.mark.parametrize("test, expected", [
    ("confusion_matrix", "ProcessConfusionMatrix"),
    ("segmentation_metrics", "ProcessMetricsTable"),
    ("classification_metrics", "ProcessMetricsTable"),
    ("outputs_visualization", "ProcessOutputsVisualization"),
    ("shap_values", "ProcessShapValues"),
])
def test_results_strategies(recorders, test, expected):
    assert TestStrategyFactory().make_results_strategy(test, "results") == (expected, ("results",), {})


@pytest.mark.parametrize("test, text", [("accuracy", "accuracy"), ("Confusion_Matrix", "Confusion_Matrix"),
                                        (42, "42"), (None, "None")])
def test_unknown_names_raise_two_different_errors(recorders, test, text):
    with pytest.raises(ValueError) as undefined:
        TestStrategyFactory().make_test_strategy(test, **ARGS)
    assert str(undefined.value) == f"Undefined test '{text}'"
    with pytest.raises(KernelError) as unsupported:
        TestStrategyFactory().make_results_strategy(test, "results")
    assert unsupported.value.args == (f"{text} is not supported yet.",)


def test_strategy_errors_pass_unchanged(monkeypatch):
    def broken(*args):
        raise LookupError("broken")

    monkeypatch.setattr(factory, "ProcessMetricsTable", broken)
    with pytest.raises(LookupError, match="broken"):
        TestStrategyFactory().make_results_strategy("segmentation_metrics", None)
    with pytest.raises(TypeError):
        TestStrategyFactory().make_results_strategy("shap_values")


def test_a_model_test_from_names_to_results():
    import json

    import numpy as np

    import kestrova  # noqa: F401
    import tensorflow as tf

    from kestrova.trainer.model import TrainingModel

    inputs = tf.keras.Input((2,))
    outputs = tf.keras.layers.Dense(2, name="label", kernel_initializer="identity")(inputs)
    model = TrainingModel(None, keras_model=tf.keras.Model(inputs, outputs))
    features = np.array([[1, 0], [0, 1], [1, 0], [0, 2]], np.float32)
    targets = {"label": np.eye(2, dtype=np.float32)[[0, 1, 1, 1]]}
    data = tf.data.Dataset.from_tensor_slices((features, targets))

    tests = ["confusion_matrix", "classification_metrics", "outputs_visualization"]
    made = TestStrategyFactory()
    strategy = made.make_model_strategy(tests, model)
    strategy.run_inference(data)
    results = {}
    for test in tests:
        computed = made.make_test_strategy(test, 1, model, strategy.model_inputs, strategy.model_outputs, data,
                                           {"label": ["cat", "dog"]}, {"label": None}, None).run()
        results[test] = made.make_results_strategy(test, computed).run()
    class Explainer:
        def __init__(self, explained):
            self.explained = explained

        def shap_values(self, input_):
            return self.explained.predict(input_)[0]["label"] * 0.5

    shap = made.make_test_strategy("shap_values", 1, model, None, None, data, {}, {}, Explainer).run()
    results["shap_values"] = made.make_results_strategy("shap_values", shap).run()
    json.dumps(results)
    assert results["shap_values"]["shap_values"][1] == [[0.0, 0.5]]
    assert results["confusion_matrix"] == {"label": {"categories": ["cat", "dog"], "counts": [[1, 0], [1, 2]],
                                                     "normalised": [[1.0, 0.0], [1 / 3, 2 / 3]]}}
    assert results["classification_metrics"]["label"]["accuracy"] == 0.75
    assert len(results["outputs_visualization"]["label"]) == 4


# -- hostile objects (tests/hostile.py) --------------------------------------------------------

@pytest.mark.parametrize("text", hostile.TEXTS)
def test_unknown_names_keep_every_character_in_the_message(recorders, text):
    # json.loads gives such names; the message holds the name whole, as an f-string does.
    with pytest.raises(ValueError) as undefined:
        TestStrategyFactory().make_test_strategy(text, **ARGS)
    assert undefined.value.args == (f"Undefined test '{text}'",)
    with pytest.raises(KernelError) as unsupported:
        TestStrategyFactory().make_results_strategy(text, "results")
    assert unsupported.value.args == (f"{text} is not supported yet.",)


def outcome(call):
    try:
        return "result", call()
    except Exception as e:
        return type(e), e.args


def transcribed_flags(tests):
    """make_model_strategy's two flags, as its documented Python reads."""
    def should_return_outputs():
        return ("confusion_matrix" in tests or "classification_metrics" in tests or "segmentation_metrics" in tests
                or "outputs_visualization" in tests)
    return ("outputs_visualization" in tests), should_return_outputs()


class Formatted(str):
    def __format__(self, spec):
        return "formatted\x00\ud800"


@pytest.mark.parametrize("tests", [
    [hostile.RaisingKey("eq")],
    {hostile.RaisingKey("eq", hash_as=hash("confusion_matrix")): 1},
    {hostile.colliding_key("outputs_visualization", lambda: None): 1, "segmentation_metrics": 2},
    ["\ud800", "seg\x00", "segmentation_metrics\x00"],
], ids=["eq raises", "colliding key raises", "colliding key", "surrogate and nul"])
def test_membership_of_hostile_names_is_python_membership(recorders, tests):
    native = outcome(lambda: TestStrategyFactory().make_model_strategy(tests, "m").kwargs)
    python = outcome(lambda: dict(zip(["return_inputs", "return_outputs"], transcribed_flags(tests))))
    assert native == python


@pytest.mark.parametrize("test", [hostile.RaisingKey("eq"), Formatted("x")], ids=["eq raises", "own __format__"])
def test_hostile_names_are_compared_and_formatted_by_their_own_methods(recorders, test):
    def transcribed():
        for name in ("confusion_matrix", "segmentation_metrics", "classification_metrics", "outputs_visualization",
                     "shap_values"):
            if test == name:
                return name
        raise ValueError(f"Undefined test '{test}'")

    assert outcome(lambda: TestStrategyFactory().make_test_strategy(test, **ARGS)) == outcome(transcribed)


def test_factory_calls_keep_no_references(recorders):
    names = [text for text in hostile.TEXTS] + ["confusion_matrix"]
    tests = list(names)
    make = TestStrategyFactory()

    def calls():
        for name in names:
            for call in (lambda: make.make_test_strategy(name, **ARGS), lambda: make.make_results_strategy(name, 1)):
                try:
                    call()
                except (ValueError, KernelError):
                    pass
        make.make_model_strategy(tests, "m")

    assert hostile.leaked(calls, tests, *names) == [0] * (len(names) + 1)


def test_a_global_lookup_raises_what_the_namespace_raises(monkeypatch):
    # A key of the module's namespace that collides with a global's name and fails to compare:
    # Python code reading that global gets the comparison's error, not a NameError.
    armed = []

    def refuse():
        if armed:
            raise LookupError("comparison refused")

    key = hostile.colliding_key("LoadInferenceModel", refuse)
    namespace = vars(factory)
    saved = namespace.pop("LoadInferenceModel")
    try:
        namespace[key] = None
        namespace["LoadInferenceModel"] = saved  # now behind the colliding key in the probe order
        armed.append(True)
        with pytest.raises(LookupError, match="comparison refused"):
            TestStrategyFactory().make_model_strategy([], "model")
    finally:
        armed.clear()
        del namespace[key]
        namespace["LoadInferenceModel"] = saved
