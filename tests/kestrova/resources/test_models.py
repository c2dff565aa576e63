"""Model access through a real backend client talking to a fake backend on 127.0.0.1."""
import logging
import os

import pytest

import kestrova.resources.models as models
from kestrova.graph.spec import GraphSpec
from kestrova.resources.models import ModelAccess
from kestrova.script import ScriptFactory
from kestrova.tamsel_client import TamselError
from kestrova.trainer.model import TrainingModel

LOGGER = "kestrova.resources.models"
GRAPH = {"1": {"type": "IoInput", "forward": ["2"]}, "2": {"type": "DeepLearningFC", "backward": ["1"]}}


@pytest.fixture
def access(client):
    return ModelAccess(client)


def errors(caplog):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == logging.ERROR]


class FakeClient:
    """A client whose document load raises what a test gives it."""

    def __init__(self, error):
        self.error = error

    def load_model_json(self, request_scope, model_id):
        raise self.error


def test_module_namespace_and_class_shape():
    names = [k for k in vars(models) if not k.startswith("__")]
    assert names == ["os", "logging", "TrainingModel", "GraphSpec", "ScriptFactory", "logger", "ModelAccess"]
    assert (models.TrainingModel, models.GraphSpec, models.ScriptFactory) == (TrainingModel, GraphSpec, ScriptFactory)
    assert models.logger.name == LOGGER
    assert ModelAccess.__bases__ == (object,) and ModelAccess.__doc__ is None
    assert [k for k in vars(ModelAccess) if not k.startswith("__")] == [
        "get_graph_spec", "create", "save_graph", "get_graph", "get_training_model"]
    assert vars(ModelAccess("client")) == {"_tamsel": "client"}


def test_load_needs_script_factory(fresh_python):
    proc = fresh_python("""
        import sys, types
        sys.modules["kestrova.script"] = types.ModuleType("kestrova.script")
        try:
            import kestrova.resources.models
        except ImportError as e:
            cause = e
            print(type(cause).__name__, "|", cause.name, "|", cause)
    """)
    assert proc.stdout.startswith(
        "ImportError | kestrova.script | cannot import name 'ScriptFactory' from 'kestrova.script'")


class TestGetGraph:
    def test_answers_the_stored_graph(self, backend, access, scope):
        backend.model_document(5, {"graphSettings": GRAPH, "name": "net"})
        assert access.get_graph(scope, 5) == GRAPH
        assert [(r.method, r.path) for r in backend.requests] == [("GET", "/api/models/5/get_json/")]

    @pytest.mark.parametrize("document", [{"name": "no graph"}])
    def test_missing_key_is_none_and_logged(self, backend, access, scope, caplog, document):
        backend.model_document(5, document)
        assert access.get_graph(scope, 5) is None
        (record,) = errors(caplog)
        assert record.getMessage() == "Failed getting graphSettings for model 5"
        assert isinstance(record.exc_info[1], KeyError)

    def test_backend_failure_is_none_and_logged(self, backend, access, scope, caplog):
        backend.fail("GET", "/api/models/abc/get_json/", status=404)
        assert access.get_graph(scope, "abc") is None
        (record,) = errors(caplog)
        assert record.getMessage() == "Failed getting graphSettings for model abc"
        assert isinstance(record.exc_info[1], TamselError) and record.exc_text

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), TypeError("not indexable")])
    def test_every_error_is_caught(self, scope, caplog, error):
        assert ModelAccess(FakeClient(error)).get_graph(scope, 9) is None
        (record,) = errors(caplog)
        assert record.exc_info[1] is error


class TestGraphSpec:
    @pytest.mark.parametrize("document, default, expected", [
        ({"graphSettings": GRAPH}, {"d": {}}, GRAPH),
        ({"graphSettings": {}}, {"d": {}}, {}),          # a stored empty graph is not a missing one
        ({"graphSettings": None}, {"d": {}}, {"d": {}}),
        ({"other": 1}, {"d": {}}, {"d": {}}),
        ({"graphSettings": None}, None, None),
    ])
    def test_stored_graph_or_default(self, backend, access, scope, monkeypatch, document, default, expected):
        given = []
        monkeypatch.setattr(models, "GraphSpec", type("Spy", (), {
            "from_dict": staticmethod(lambda graph: given.append(graph) or "spec")}))
        backend.model_document(5, document)
        assert access.get_graph_spec(scope, 5, default_settings=default) == "spec"
        assert given == [expected]

    def test_real_graph_spec(self, backend, access, scope):
        backend.model_document(5, {"graphSettings": GRAPH})
        spec = access.get_graph_spec(scope, 5)
        assert type(spec) is GraphSpec and spec.to_dict() == GRAPH
        assert access.get_graph_spec(scope, 6, {"x": {}}).to_dict() == {"x": {}}  # 404: the default

    def test_subclass_get_graph_is_used(self, scope):
        class Local(ModelAccess):
            def get_graph(self, request_scope, model_id):
                return {"local": {"id": model_id}}

        model = Local(None).get_training_model(scope, 8, checkpoint_path="/ck")
        assert model.graph_spec.to_dict() == {"local": {"id": 8}} and model.checkpoint_path == "/ck"


class TestTrainingModel:
    @pytest.mark.parametrize("checkpoint_path", [None, "/models/ck-3"])
    def test_built_from_the_graph_spec(self, backend, access, scope, monkeypatch, checkpoint_path):
        calls = []

        class SpyModel:
            @classmethod
            def from_graph_spec(cls, *args, **kwargs):
                calls.append((args, kwargs))
                return "model"

        monkeypatch.setattr(models, "TrainingModel", SpyModel)
        backend.model_document(5, {"graphSettings": GRAPH})
        assert access.get_training_model(scope, 5, checkpoint_path=checkpoint_path) == "model"
        ((args, kwargs),) = calls
        assert len(args) == 1 and args[0].to_dict() == GRAPH and kwargs == {"checkpoint_path": checkpoint_path}

    def test_default_graph_when_none_is_stored(self, backend, access, scope):
        backend.model_document(5, {"graphSettings": None})
        model = access.get_training_model(scope, 5, default_graph_settings={"d": {}})
        assert type(model) is TrainingModel and model.graph_spec.to_dict() == {"d": {}}


class TestCreate:
    @pytest.mark.parametrize("model_path, location", [
        (None, None), ("", None), ("/models", "/models/net"), ("/models/", "/models/net"),
        ("C:\\models", os.path.join("C:\\models", "net")),
    ])
    def test_location(self, backend, access, scope, model_path, location):
        backend.model_creation({"model_id": 12, "name": "net"})
        assert access.create(scope, 7, "net", model_path=model_path) == 12
        (request,) = backend.requests
        assert request.json()["location"] == location and request.json()["datasets"] == [7]

    @pytest.mark.parametrize("model_id", ["m-1", 0, None, [1]])
    def test_answers_the_model_id_unchanged(self, backend, access, scope, model_id):
        backend.model_creation({"model_id": model_id})
        assert access.create(scope, 7, "net") == model_id

    def test_failures_propagate(self, backend, access, scope, caplog):
        backend.model_creation({"name": "no id"})
        with pytest.raises(KeyError):
            access.create(scope, 7, "net")
        backend.fail("POST", "/api/models/", status=400)
        with pytest.raises(TamselError):
            access.create(scope, 7, "net")
        assert errors(caplog) == []

    def test_location_is_always_a_keyword(self, scope):
        calls = []

        class Client:
            def create_model(self, *args, **kwargs):
                calls.append((args, kwargs))
                return {"model_id": 1}

        ModelAccess(Client()).create(scope, 7, "net")
        assert calls == [((scope, 7, "net"), {"location": None})]


class TestSaveGraph:
    def test_replaces_only_the_graph(self, backend, access, scope):
        backend.model_document(5, {"name": "net", "graphSettings": {"old": {}}, "extra": [1, {"a": None}]})
        assert access.save_graph(scope, 5, GraphSpec.from_dict(GRAPH)) is None
        assert backend.saved == [{"name": "net", "graphSettings": GRAPH, "extra": [1, {"a": None}]}]
        assert list(backend.saved[0]) == ["name", "graphSettings", "extra"]

    def test_document_is_loaded_before_the_graph_is_read(self, backend, access, scope):
        backend.model_document(5, {"name": "net"})

        class Spec:
            def to_dict(self):
                assert [r.path for r in backend.requests] == ["/api/models/5/get_json/"]
                return {"new": {}}

        access.save_graph(scope, 5, Spec())
        assert backend.saved == [{"name": "net", "graphSettings": {"new": {}}}]

    @pytest.mark.parametrize("failure", ["load", "to_dict", "save"])
    def test_failures_propagate(self, backend, access, scope, failure):
        backend.model_document(5, {"name": "net"})
        if failure == "load":
            backend.fail("GET", "/api/models/5/get_json/")
        if failure == "save":
            backend.fail("POST", "/api/models/5/save_json/")

        class Spec:
            def to_dict(self):
                if failure == "to_dict":
                    raise ValueError("unserialisable")
                return {}

        with pytest.raises(ValueError if failure == "to_dict" else TamselError):
            access.save_graph(scope, 5, Spec())
        assert backend.saved == []
