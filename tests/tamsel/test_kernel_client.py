"""The kernel's backend client, unchanged, against this backend served on 127.0.0.1."""
import pytest

from kestrova.resources.models import ModelAccess
from kestrova.tamsel_client import TamselClient, TamselError
from tamsel.api.models import Dataset, Model, Project

SCOPE = {"auth_token_raw": None, "user_id": None}


@pytest.fixture
def client(live_server, service_token):
    return TamselClient(base_url=live_server.url + "/api", timeout=10, service_token=service_token)


@pytest.fixture
def dataset(transactional_db):
    project = Project.all_objects.create(name="p", owner="any")
    return Dataset.all_objects.create(project=project, name="iris", location="C:\\data\\iris.csv",
                                      is_kestrova_sourced=True)


def test_dataset_record(client, dataset):
    record = client.get_dataset(SCOPE, dataset.pk)
    assert (record["name"], record["location"], record["is_kestrova_sourced"]) == ("iris", "C:\\data\\iris.csv", True)
    assert record["project"] == dataset.project_id


@pytest.mark.parametrize("scope_project", [False, True])
def test_model_creation_and_its_document(client, dataset, scope_project):
    scope = dict(SCOPE, project_id=dataset.project_id) if scope_project else SCOPE
    created = client.create_model(scope, dataset.pk, "net", location="/models/net")
    model = Model.all_objects.get(pk=created["model_id"])
    assert (model.name, model.location, model.project_id) == ("net", "/models/net", dataset.project_id)
    assert list(model.datasets.all()) == [dataset]

    assert client.load_model_json(SCOPE, model.pk) == {}
    document = {"graphSettings": {"layers": [1, 2]}, "frontendSettings": {"x": "y"}}
    assert client.save_model_json(SCOPE, model.pk, document) is None
    assert client.load_model_json(SCOPE, model.pk) == document


def test_the_kernels_model_access_round_trip(client, dataset):
    access = ModelAccess(client)
    model_id = access.create(SCOPE, dataset.pk, "net", model_path=None)
    assert Model.all_objects.get(pk=model_id).location is None
    assert access.get_graph(SCOPE, model_id) is None  # nothing stored yet: the caller falls back

    class Spec:
        def to_dict(self):
            return {"nodes": ["a"]}

    access.save_graph(SCOPE, model_id, Spec())
    assert access.get_graph(SCOPE, model_id) == {"nodes": ["a"]}


def test_hub_cache_directory(client, transactional_db):
    from tamsel import settings

    assert client.get_tf_hub_cache_dir(SCOPE) == {"tf_hub_cache_dir": settings.TF_HUB_CACHE_DIR}


@pytest.mark.parametrize("token", [None, "wrong"])
def test_without_the_token_the_backend_refuses(live_server, service_token, dataset, token):
    stranger = TamselClient(base_url=live_server.url + "/api", timeout=10, service_token=token)
    with pytest.raises(TamselError) as info:
        stranger.get_dataset(SCOPE, dataset.pk)
    assert info.value.status_code == 400


def test_a_missing_record_is_an_error(client, transactional_db):
    with pytest.raises(TamselError) as info:
        client.get_dataset(SCOPE, 999)
    assert info.value.status_code == 404
