"""The stepwise inference strategy over a tiny real Keras model and tf.data, and over recording
fakes where the order of calls matters."""
import collections.abc
import gc
import json
import threading
import weakref

import numpy as np
import pytest

import hostile
import kestrova  # noqa: F401  (selects the Keras 2 API before TensorFlow loads)
import tensorflow as tf

import kestrova.testcore.strategies.probe_strategies as probe
from kestrova.resources.models import ModelAccess
from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel
from kestrova.trainer.model import TrainingModel


@pytest.fixture(scope="module")
def trained_model():
    inputs = tf.keras.Input((3,), name="features")
    outputs = tf.keras.layers.Dense(2, name="label", kernel_initializer="ones")(inputs)
    return TrainingModel(graph_spec=None, keras_model=tf.keras.Model(inputs, outputs))


@pytest.fixture(scope="module")
def dataset():
    features = np.arange(12, dtype=np.float32).reshape(4, 3)
    targets = np.eye(2, dtype=np.float32)[[0, 1, 1, 0]]
    return tf.data.Dataset.from_tensor_slices((features, targets))


class Data:
    """A data iterator over fixed items that records its calls."""

    def __init__(self, items, log=None):
        self.items, self.log, self.taken = items, log if log is not None else [], 0

    def batch(self, size):
        self.log.append(("batch", size))
        return self._iterate()

    def _iterate(self):
        for item in self.items:
            self.taken += 1
            yield item


class Model:
    """A model that doubles its input and records every call."""

    def __init__(self, log=None, hook=None):
        self.log, self.hook = log if log is not None else [], hook

    def predict(self, input_):
        self.log.append(("predict", input_))
        if self.hook:
            self.hook(input_)
        return input_ * 2, "unused"


def samples(n):
    return [(i, 10 * i) for i in range(1, n + 1)]


def test_module_and_class_shape():
    names = [k for k in vars(probe) if not k.startswith("__")]
    assert names == ["tf", "np", "os", "ABC", "abstractmethod", "TrainingModel", "ModelAccess", "EpochsAccess",
                     "utils", "LoadInferenceModel"]
    assert (probe.tf, probe.np, probe.ModelAccess, probe.TrainingModel) == (tf, np, ModelAccess, TrainingModel)
    assert probe.utils is __import__("kestrova.utils").utils
    assert LoadInferenceModel.__bases__ == (object,)
    assert [k for k in vars(LoadInferenceModel) if not k.startswith("__") or k == "__init__"] == [
        "__init__", "model", "run_inference", "run_inference_stepwise", "model_inputs", "model_outputs", "stop",
        "num_samples_inferred"]
    strategy = LoadInferenceModel("m", 1, 0)
    assert vars(strategy) == {"_model": "m", "_stopped": False, "_inputs": None, "_outputs": None,
                              "_return_inputs": 1, "_return_outputs": 0, "_counter": 0}
    assert (strategy.model, strategy.model_inputs, strategy.model_outputs, strategy.num_samples_inferred) == (
        "m", None, None, 0)
    with pytest.raises(AttributeError):
        strategy.num_samples_inferred = 3
    with pytest.raises(TypeError):
        LoadInferenceModel("m", True)


def test_load_fails_with_a_failed_import(fresh_python):
    proc = fresh_python("""
        import sys, types
        sys.modules["kestrova.resources.models"] = types.ModuleType("kestrova.resources.models")
        try:
            import kestrova.testcore.strategies.probe_strategies
        except ImportError as e:
            print(type(e).__name__, "|", e)
    """)
    assert proc.stdout.startswith(
        "ImportError | cannot import name 'ModelAccess' from 'kestrova.resources.models'")


@pytest.mark.parametrize("return_inputs, return_outputs", [(True, True), (True, False), (False, True),
                                                           (False, False)])
def test_flags_decide_what_a_run_keeps(trained_model, dataset, return_inputs, return_outputs):
    strategy = LoadInferenceModel(trained_model, return_inputs, return_outputs)
    inputs, outputs = strategy.run_inference(dataset)
    assert (inputs, outputs) == (strategy.model_inputs, strategy.model_outputs)
    if not (return_inputs or return_outputs):
        assert inputs == {} and outputs == {} and strategy.num_samples_inferred == 0
        return
    assert strategy.num_samples_inferred == 4
    assert list(outputs) == ["outputs", "targets"]
    expected_inputs = [x[None] for x, _ in dataset.as_numpy_iterator()] if return_inputs else []
    assert [np.asarray(x).tolist() for x in inputs] == [x.tolist() for x in expected_inputs]
    if return_outputs:
        assert [sorted(o) for o in outputs["outputs"]] == [["label"]] * 4
        sums = [float(np.sum(x)) for x, _ in dataset.as_numpy_iterator()]
        assert [np.asarray(o["label"]).tolist() for o in outputs["outputs"]] == [[[s, s]] for s in sums]
        assert [np.asarray(t).tolist() for t in outputs["targets"]] == [[y.tolist()] for _, y in
                                                                          dataset.as_numpy_iterator()]
    else:
        assert outputs == {"outputs": [], "targets": []}


def test_a_run_that_keeps_nothing_calls_nothing():
    log = []
    strategy = LoadInferenceModel(Model(log), 0, "")
    strategy.stop()
    assert list(strategy.run_inference_stepwise(Data(samples(3), log))) == []
    assert log == [] and (strategy.model_inputs, strategy.model_outputs, strategy.num_samples_inferred) == ({}, {}, 0)


def test_an_empty_iterator_stores_empty_lists():
    strategy = LoadInferenceModel(Model(), True, True)
    assert list(strategy.run_inference_stepwise(Data([]))) == []
    assert (strategy.model_inputs, strategy.model_outputs) == ([], {"outputs": [], "targets": []})


def test_results_are_stored_only_at_the_end_and_replaced_by_the_next_run():
    log = []
    strategy = LoadInferenceModel(Model(log), True, True)
    run = strategy.run_inference_stepwise(Data(samples(4), log))
    assert log == []  # nothing runs before the first advance
    for _ in range(3):
        assert next(run) is None
    assert strategy.num_samples_inferred == 3 and strategy.model_inputs is None and strategy.model_outputs is None
    assert list(run) == [None]
    assert log == [("batch", 1)] + [("predict", i) for i in range(1, 5)]
    assert strategy.model_inputs == [1, 2, 3, 4]
    assert strategy.model_outputs == {"outputs": [2, 4, 6, 8], "targets": [10, 20, 30, 40]}

    first_inputs = strategy.model_inputs
    assert strategy.run_inference(Data(samples(1))) == ([1], {"outputs": [2], "targets": [10]})
    assert first_inputs == [1, 2, 3, 4] and strategy.num_samples_inferred == 1


def test_stop_before_the_first_sample():
    log = []
    data = Data(samples(3), log)
    strategy = LoadInferenceModel(Model(log), True, False)
    strategy.stop()
    assert strategy.run_inference(data) == ([], {"outputs": [], "targets": []})
    assert log == [("batch", 1)] and data.taken == 1 and strategy.num_samples_inferred == 0


def test_stop_after_k_samples():
    data = Data(samples(5))
    strategy = LoadInferenceModel(Model(), False, True)
    run = strategy.run_inference_stepwise(data)
    next(run), next(run)
    strategy.stop()
    assert list(run) == []
    assert strategy.model_outputs == {"outputs": [2, 4], "targets": [10, 20]} and strategy.model_inputs == []
    assert strategy.num_samples_inferred == 2 and data.taken == 3  # the third was taken, not run
    # the flag stays: every later run ends at once
    assert strategy.run_inference(Data(samples(2))) == ([], {"outputs": [], "targets": []})


def test_stop_from_another_thread_lets_the_sample_in_progress_complete():
    entered, release = threading.Event(), threading.Event()

    def hook(input_):
        if input_ == 3:
            entered.set()
            assert release.wait(10)

    strategy = LoadInferenceModel(Model(hook=hook), True, True)
    results = []
    worker = threading.Thread(target=lambda: results.append(strategy.run_inference(Data(samples(6)))))
    worker.start()
    assert entered.wait(10)
    strategy.stop()
    release.set()
    worker.join(10)
    assert results == [([1, 2, 3], {"outputs": [2, 4, 6], "targets": [10, 20, 30]})]
    assert strategy.num_samples_inferred == 3


def drop_inputs_during_second(strategy, model, run):
    model.hook = lambda input_: input_ == 2 and setattr(strategy, "_return_inputs", False)
    list(run)


def drop_outputs_between(strategy, model, run):
    next(run)
    strategy._return_outputs = 0
    list(run)


def shadow_predict(strategy, model, run):
    next(run)
    model.predict = lambda input_: (input_ * 100, None)
    list(run)


def replace_class_predict(strategy, model, run):
    next(run)
    type(model).predict = lambda self, input_: (-input_, None)
    list(run)


def replace_model(strategy, model, run):
    next(run)
    strategy._model = type("Tripler", (), {"predict": lambda self, input_: (input_ * 3, None)})()
    list(run)


def replace_instance_dict(strategy, model, run):
    next(run)
    strategy.__dict__ = {**vars(strategy), "_return_inputs": False}
    list(run)


@pytest.mark.parametrize("change, inputs, outputs", [
    (drop_inputs_during_second, [1], [2, 4, 6]),
    (drop_outputs_between, [1, 2, 3], [2]),
    (shadow_predict, [1, 2, 3], [2, 200, 300]),
    (replace_class_predict, [1, 2, 3], [2, -2, -3]),
    (replace_model, [1, 2, 3], [2, 6, 9]),
    (replace_instance_dict, [1], [2, 4, 6]),
])
def test_changes_between_and_during_samples_are_seen(change, inputs, outputs):
    model = type("OwnModel", (Model,), {})()  # a class of its own, free to change
    strategy = LoadInferenceModel(model, True, True)
    change(strategy, model, strategy.run_inference_stepwise(Data(samples(3))))
    assert strategy.model_inputs == inputs
    assert strategy.model_outputs["outputs"] == outputs and strategy.num_samples_inferred == 3


def counter_set_from_outside(value):
    def scenario(strategy, data):
        run = strategy.run_inference_stepwise(data())
        next(run), next(run)
        strategy._counter = value
        next(run)
        return [strategy.num_samples_inferred]
    return scenario


def interleaved_runs(strategy, data):
    first, second = strategy.run_inference_stepwise(data()), strategy.run_inference_stepwise(data())
    seen = []
    for run in (first, first, second, first, second):
        next(run)
        seen.append(strategy.num_samples_inferred)
    return seen


# Every sample adds one to what the strategy's counter holds at that moment.
@pytest.mark.parametrize("scenario, counts", [
    (counter_set_from_outside(10), [11]),
    (counter_set_from_outside(-1), [0]),
    (counter_set_from_outside(2**63 - 1), [2**63]),
    (counter_set_from_outside(2**70), [2**70 + 1]),
    (counter_set_from_outside(2.5), [3.5]),
    (counter_set_from_outside(True), [2]),
    # The second run restarts the shared counter; the first one counts on from there.
    (interleaved_runs, [1, 2, 1, 2, 3]),
], ids=["ten", "minus-one", "word-limit", "big", "float", "bool", "interleaved"])
def test_each_sample_adds_one_to_the_counter(scenario, counts):
    strategy = LoadInferenceModel(Model(), True, True)
    assert scenario(strategy, lambda: Data(samples(5))) == counts


def test_a_subclass_that_computes_its_flags():
    class StopsAfterTwo(LoadInferenceModel):
        @property
        def _stopped(self):
            return self._counter >= 2

        @_stopped.setter
        def _stopped(self, value):
            pass

    strategy = StopsAfterTwo(Model(), True, False)
    assert strategy.run_inference(Data(samples(5))) == ([1, 2], {"outputs": [], "targets": []})


class Boom(Exception):
    pass


def fail_on_three(input_):
    if input_ == 3:
        raise Boom


@pytest.mark.parametrize("items, model, error, done", [
    (samples(2) + [(3, 30, "extra")], Model(), ValueError, 2),
    ([(1, 10), (2,)], Model(), ValueError, 1),
    (samples(4), Model(hook=fail_on_three), Boom, 2),
    (samples(4), type("M", (), {"predict": lambda self, x: (x,)})(), ValueError, 0),
    ([(1, 10), [2, 20], iter([3, 30]), 4], Model(), TypeError, 3),
], ids=["three-values", "one-value", "predict-raises", "predict-not-a-pair", "not-iterable"])
def test_a_failing_sample_ends_the_run_and_keeps_the_former_results(items, model, error, done):
    strategy = LoadInferenceModel(Model(), True, True)
    strategy.run_inference(Data([(0, 0)]))
    strategy._model = model
    former = (strategy.model_inputs, strategy.model_outputs)
    run = strategy.run_inference_stepwise(Data(items))
    with pytest.raises(error):
        for _ in run:
            pass
    assert (strategy.model_inputs, strategy.model_outputs) == former
    assert strategy.num_samples_inferred == done
    with pytest.raises(StopIteration):
        next(run)


class TestGeneratorProtocol:
    def test_identity(self):
        run = LoadInferenceModel(Model(), True, True).run_inference_stepwise(Data([]))
        assert isinstance(run, collections.abc.Generator) and iter(run) is run
        assert (run.__name__, run.__qualname__) == ("run_inference_stepwise",
                                                    "LoadInferenceModel.run_inference_stepwise")
        assert repr(run).startswith("<generator object LoadInferenceModel.run_inference_stepwise at ")
        assert weakref.ref(run)() is run

    def test_send(self):
        strategy = LoadInferenceModel(Model(), True, True)
        run = strategy.run_inference_stepwise(Data(samples(2)))
        with pytest.raises(TypeError, match="can't send non-None value to a just-started generator"):
            run.send("early")
        assert run.send(None) is None and run.send("ignored") is None
        with pytest.raises(StopIteration):
            run.send("late")
        assert strategy.model_inputs == [1, 2]

    @pytest.mark.parametrize("stop", [lambda run: run.throw(Boom), lambda run: run.throw(Boom("x")), None],
                             ids=["throw-class", "throw-instance", "close"])
    def test_throw_and_close_end_the_run_without_results(self, stop):
        strategy = LoadInferenceModel(Model(), True, True)
        run = strategy.run_inference_stepwise(Data(samples(3)))
        next(run)
        if stop is None:
            assert run.close() is None
        else:
            with pytest.raises(Boom):
                stop(run)
        assert not run.gi_suspended and not run.gi_running
        with pytest.raises(StopIteration):
            next(run)
        assert run.close() is None
        with pytest.raises(Boom):  # into a finished generator: raised as it is
            run.throw(Boom)
        assert strategy.model_inputs is None and strategy.num_samples_inferred == 1

    def test_closed_or_thrown_into_before_the_start_never_runs(self):
        log = []
        strategy = LoadInferenceModel(Model(log), True, True)
        closed, thrown = (strategy.run_inference_stepwise(Data(samples(1), log)) for _ in range(2))
        closed.close()
        with pytest.raises(Boom):
            thrown.throw(Boom)
        for run in (closed, thrown):
            with pytest.raises(StopIteration):
                next(run)
        assert log == [] and strategy.model_inputs is None

    def test_throw_checks_its_arguments(self):
        run = LoadInferenceModel(Model(), True, True).run_inference_stepwise(Data(samples(1)))
        with pytest.raises(TypeError, match="exceptions must be classes or instances deriving from BaseException"):
            run.throw(1)
        with pytest.raises(TypeError, match="instance exception may not have a separate value"):
            run.throw(Boom(), 1)
        assert not run.gi_suspended  # a refused throw does not touch the generator
        assert next(run) is None

    def test_reentry_and_stop_iteration_from_the_model(self):
        runs = []

        def reenter(input_):
            assert runs[0].gi_running
            next(runs[0])

        runs.append(LoadInferenceModel(Model(hook=reenter), True, True).run_inference_stepwise(Data(samples(1))))
        with pytest.raises(ValueError, match="generator already executing"):
            next(runs[0])

        def stop_iteration(input_):
            raise StopIteration

        run = LoadInferenceModel(Model(hook=stop_iteration), True, True).run_inference_stepwise(Data(samples(1)))
        with pytest.raises(RuntimeError, match="generator raised StopIteration") as info:
            next(run)
        assert isinstance(info.value.__cause__, StopIteration)

    @pytest.mark.parametrize("advances", [0, 1], ids=["created", "suspended"])
    def test_a_dropped_run_is_collected_with_its_cycle(self, advances):
        strategy = LoadInferenceModel(Model(), True, True)
        strategy.run = strategy.run_inference_stepwise(Data(samples(3)))  # strategy <-> generator
        for _ in range(advances):
            next(strategy.run)
        alive = weakref.ref(strategy.run)
        del strategy
        gc.collect()
        assert alive() is None


# -- hostile objects (tests/hostile.py) --------------------------------------------------------

# The documented run written in Python, run beside the plug-in on the same hostile objects. A
# child interpreter runs both, so that a read of freed memory fails the test, not the suite.
HOSTILE_RUN = """
    import json, sys
    sys.path.insert(0, "tests")
    import hostile
    import kestrova  # noqa: F401
    from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel

    class Transcribed:
        def __init__(self, model, return_inputs, return_outputs):
            self._model = model
            self._stopped = False
            self._inputs = None
            self._outputs = None
            self._return_inputs = return_inputs
            self._return_outputs = return_outputs
            self._counter = 0

        def run_inference_stepwise(self, data_iterator):
            if not (self._return_inputs or self._return_outputs):
                self._inputs, self._outputs = {}, {}
                return
            inputs, targets, outputs = [], [], []
            self._counter = 0
            for input_, target in data_iterator.batch(1):
                if self._stopped:
                    break
                output, _ = self._model.predict(input_)
                if self._return_inputs:
                    inputs.append(input_)
                if self._return_outputs:
                    outputs.append(output)
                    targets.append(target)
                self._counter += 1
                yield
            self._inputs = inputs
            self._outputs = {"outputs": outputs, "targets": targets}

    class Data:
        def batch(self, size):
            return iter([(i, -i) for i in range(1, 7)])

    kept = []  # live objects that take over memory freed under a borrowed pointer

    class Falsy:
        def __bool__(self):
            return False

    def make_predict():
        def predict(self, input_):
            return input_ * 2, None
        return predict

    def flag_replaced_while_counting(base):
        # A key colliding with "_counter" replaces `_return_inputs` (a true value, its only
        # reference in the dictionary) whenever "_counter" is read or written.
        class Strategy(base):
            def __init__(self, model, return_inputs, return_outputs):
                def replace():
                    vars(self)["_return_inputs"] = hostile.Truthy()
                    kept.extend(Falsy() for _ in range(8))
                vars(self)[hostile.colliding_key("_counter", replace)] = None
                base.__init__(self, model, hostile.Truthy(), return_outputs)
        class Model:
            predict = make_predict()
        return Strategy(Model(), True, True)

    def predict_replaced_while_looked_up(base):
        # A key of the model colliding with "predict" gives its class a new (equal) `predict`,
        # freeing the one just found there.
        class Model:
            predict = make_predict()
        def replace():
            Model.predict = make_predict()
            kept.extend((lambda self: None) for _ in range(8))
        model = Model()
        vars(model)[hostile.colliding_key("predict", replace)] = None
        return base(model, True, True)

    def predict_changed_while_looked_up(base):
        # The same, once, with a `predict` that answers differently: the sample whose lookup
        # ran the change still calls the `predict` found on the class before it, as Python does.
        class Model:
            predict = make_predict()
        def replace():
            if not changed:
                changed.append(True)
                Model.predict = lambda self, input_: (input_ * 3, None)
                kept.extend((lambda self: None) for _ in range(8))
        changed = []
        model = Model()
        vars(model)[hostile.colliding_key("predict", replace)] = None
        return base(model, True, True)

    def run(make, base):
        strategy = make(base)
        for _ in strategy.run_inference_stepwise(Data()):
            pass
        return [strategy._inputs, strategy._outputs, strategy._counter]

    case = globals()[CASE]
    print(json.dumps([run(case, LoadInferenceModel), run(case, Transcribed)]))
"""


@pytest.mark.parametrize("case", ["flag_replaced_while_counting", "predict_replaced_while_looked_up",
                                  "predict_changed_while_looked_up"])
def test_code_run_by_a_lookup_cannot_leave_a_stale_reading(fresh_python, case):
    proc = fresh_python(HOSTILE_RUN.replace("CASE", repr(case)), check=False)
    assert proc.returncode == 0, proc.stderr[-2000:]
    native, python = json.loads(proc.stdout.splitlines()[-1])
    assert native == python
    assert python[2] == 6 and python[0] == [1, 2, 3, 4, 5, 6]
    assert python[1]["outputs"][:2] == [2, 6 if case == "predict_changed_while_looked_up" else 4]


def test_a_suspended_run_is_collected_with_a_cycle_through_what_it_read():
    model = Model()
    strategy = LoadInferenceModel(model, True, True)
    model.run = strategy.run_inference_stepwise(Data(samples(3)))  # model <-> generator
    next(model.run)  # the run has read the strategy's attributes, the model among them
    alive = weakref.ref(model)
    del model, strategy
    gc.collect()
    assert alive() is None


def test_runs_keep_no_references():
    def fails(input_):
        raise Boom

    model, failing, data = Model(), Model(hook=fails), Data(samples(3))
    strategy = LoadInferenceModel(model, True, True)
    broken = LoadInferenceModel(failing, True, True)
    assert hostile.leaked(lambda: strategy.run_inference(data), strategy, model, data) == [0, 0, 0]
    assert hostile.leaked(lambda: broken.run_inference(data), broken, failing, data) == [0, 0, 0]
