"""The dataset gateway: starting and polling preprocessing sessions, inferring data types."""
import pandas as pd
import pytest

from kestrova import dataset_gateway
from kestrova.caching.records import RecordCache
from kestrova.data.settings import DatasetSettings
from kestrova.dataset_gateway import DatasetGateway
from kestrova.request_scope import RequestScope
from kestrova.resources.prep_results import PrepResultsAccess
from kestrova.utils import KernelError

SETTINGS = {"datasetId": 3, "featureSpecs": {"a": {"iotype": "input", "datatype": "text"}}}


class RecordingExecutor:
    def __init__(self, error=None):
        self.calls, self.error = [], error

    def enqueue(self, *args, **kwargs):
        if self.error:
            raise self.error
        self.calls.append((args, kwargs))


class FakeDatasetAccess:
    def __init__(self, calls, df=None, error=None):
        self.calls, self.df, self.error = calls, df, error

    def get_dataframe(self, *args, **kwargs):
        self.calls.append(("get_dataframe", args, kwargs))
        if self.error:
            raise self.error
        return self.df

    def is_kestrova_sourced(self, *args):
        self.calls.append(("is_kestrova_sourced", args))
        return True

    def get_location(self, *args):
        self.calls.append(("get_location", args))
        return "/data/set.csv"


def gateway(executor=None, results=None, access=None, tracker="tracker"):
    return DatasetGateway(executor or RecordingExecutor(), tracker, results or PrepResultsAccess(RecordCache()),
                          access)


SCOPE = RequestScope(auth_token={"sub": "u1"}, auth_token_raw="raw", user_email=None, user_id="u1")


class TestStart:
    def test_enqueues_the_task_and_answers_the_hash(self):
        executor = RecordingExecutor()
        settings_dict = dict(SETTINGS)
        first = gateway(executor).start_preprocessing(SCOPE, settings_dict)
        second = gateway(executor).start_preprocessing(request_scope=SCOPE, settings_dict=dict(SETTINGS),
                                                       logrocket_url="https://replay/1")
        assert first == second == DatasetSettings.from_dict(SETTINGS).compute_hash()
        (args, kwargs), (args2, kwargs2) = executor.calls
        assert args == ("preprocessing_task", SCOPE, settings_dict, first) and args[2] is settings_dict
        assert kwargs == {"logrocket_url": ""} and kwargs2 == {"logrocket_url": "https://replay/1"}

    @pytest.mark.parametrize("settings_dict, executor_error, expected", [
        ([1], None, ValueError),
        (SETTINGS, RuntimeError("queue down"), RuntimeError),
    ], ids=["bad-settings", "enqueue-fails"])
    def test_errors_propagate(self, settings_dict, executor_error, expected):
        executor = RecordingExecutor(executor_error)
        with pytest.raises(expected):
            gateway(executor).start_preprocessing(SCOPE, settings_dict)
        assert executor.calls == []


class FixedResults:
    def __init__(self, record):
        self.record = record

    def get_results(self, session_id):
        return self.record


ERROR = {"message": "Error during preprocessing!", "details": "...", "type": "ValueError"}


@pytest.mark.parametrize("record, expected", [
    (None, ("Waiting for data...", False, False, None)),
    ({}, ("Waiting for data...", False, False, None)),
    ({"metadata": None, "status": "Initializing preprocessing...", "error": None},
     ("Initializing preprocessing...", True, False, None)),
    ({"metadata": None, "status": "Step 1/2 for feature 'a': building text pipeline", "error": None},
     ("Step 1/2 for feature 'a': building text pipeline", True, False, None)),
    ({"metadata": {"a": {}}, "status": "complete", "error": None}, ("complete", True, True, None)),
    ({"metadata": None, "status": "failed", "error": ERROR}, ("failed", True, False, ERROR)),
    ({"status": None, "error": ERROR}, ("Waiting for data...", False, False, ERROR)),
], ids=["none", "empty", "initializing", "progress", "complete", "failed", "status-none"])
def test_poll(record, expected):
    status = gateway(results=FixedResults(record)).get_preprocessing_status(preprocessing_session_id="id")
    assert status == expected and type(status) is tuple
    assert all(type(v) is bool for v in status[1:3])


def test_poll_reads_the_store_the_worker_writes():
    results = PrepResultsAccess(RecordCache())
    gw = gateway(results=results)
    assert gw.get_preprocessing_status("s") == ("Waiting for data...", False, False, None)
    results.set_results("s", "complete", metadata={"a": 1})
    assert gw.get_preprocessing_status("s") == ("complete", True, True, None)
    # A second run of the same settings: until it writes, the poll sees the first run's end.
    results.set_results("s", "Initializing preprocessing...")
    assert gw.get_preprocessing_status("s") == ("Initializing preprocessing...", True, False, None)


class TestInferDatatypes:
    @pytest.fixture
    def events(self, monkeypatch):
        calls = []
        monkeypatch.setattr("kestrova.tracking.send_data_chosen", lambda *args: calls.append(("send", args)))
        return calls

    @pytest.mark.parametrize("scope, dataset_id, sends", [
        (RequestScope(user_email="ada@example.org", user_id=None), 4, True),
        (RequestScope(user_email="", user_id="u1"), 4, True),
        (RequestScope(user_email="", user_id=None), 4, False),
        (RequestScope(), 4, False),
        (RequestScope(user_email="ada@example.org"), 0, False),
    ], ids=["email", "user-id", "no-user", "empty-scope", "no-dataset"])
    def test_event_gating_and_order(self, events, scope, dataset_id, sends):
        df = pd.DataFrame({"flag": [True, False]})
        access = FakeDatasetAccess(events, df=df)
        result = gateway(access=access, tracker="the-tracker").infer_datatypes(scope, dataset_id)
        assert result == {"flag": {"valid": ["binary", "categorical"], "default": "binary"}}
        expected = [("get_dataframe", (scope, dataset_id), {})]
        if sends:
            expected += [("is_kestrova_sourced", (scope, dataset_id)), ("get_location", (scope, dataset_id)),
                         ("send", ("the-tracker", scope, "/data/set.csv", True, dataset_id))]
        assert events == expected

    def test_value_error_becomes_a_kernel_error(self, events):
        access = FakeDatasetAccess(events, df=pd.DataFrame())  # no columns: the inferrer refuses it
        with pytest.raises(KernelError) as info:
            gateway(access=access).infer_datatypes(RequestScope(user_email="ada@example.org"), 4)
        assert str(info.value) == "Couldn't get data types because the Kernel responded with an error"
        assert isinstance(info.value.__context__, ValueError)
        assert info.value.to_dict()["type"] == "ValueError"
        assert [c[0] for c in events] == ["get_dataframe"]

    def test_other_errors_pass_unchanged(self, events):
        error = TypeError("not a frame")
        access = FakeDatasetAccess(events, error=error)
        with pytest.raises(TypeError) as info:
            gateway(access=access).infer_datatypes(RequestScope(user_email="ada@example.org"), 4)
        assert info.value is error


def test_module_bindings():
    assert dataset_gateway.logger.name == "kestrova.dataset_gateway"
    assert dataset_gateway.tracking.__name__ == "kestrova.tracking"
    assert dataset_gateway.data_utils.__name__ == "kestrova.data.utils"
