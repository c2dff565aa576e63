"""The serving and testing gateway."""
import pytest

from kestrova.infer_gateway import InferGateway
from kestrova.messaging import MessageBroker


class Recorder:
    def __init__(self, name, calls, answers=None):
        self._name, self._calls, self._answers = name, calls, answers or {}

    def __getattr__(self, method):
        def call(*args, **kwargs):
            self._calls.append((f"{self._name}.{method}", args, kwargs))
            return self._answers.get(method)
        return call


@pytest.fixture
def calls():
    return []


def make(calls, limit=None, testing_answers=None, broker=None):
    return InferGateway(Recorder("executor", calls), broker or Recorder("broker", calls),
                        Recorder("testing", calls, testing_answers or {"new_id": "t-1"}),
                        Recorder("serving", calls, {"new_id": "s-1", "get_latest": {"x": 1}, "get_served_zip": "/z.zip"}),
                        max_serving_ttl=limit)


class TestServing:
    @pytest.mark.parametrize("limit, ttl", [(None, 10 ** 12), (None, None), (5, 5), (5, 0)])
    def test_accepted_ttl(self, calls, limit, ttl):
        session_id = make(calls, limit).start_serving("scope", {"s": 1}, {"d": 1}, "m1", "tr1", "name", ttl)
        assert session_id == "s-1"
        assert calls == [
            ("serving.new_id", ("scope", "m1"), {}),
            ("executor.enqueue", ("serving_task", "scope", {"s": 1}, {"d": 1}, "m1", "tr1", "name", "s-1", ttl),
             {"logrocket_url": "", "graph_settings": None}),
        ]
        assert list(calls[1][2]) == ["logrocket_url", "graph_settings"]

    @pytest.mark.parametrize("limit, ttl, error, message", [
        (5, 6, ValueError, "^ttl cannot exceed 5$"),
        (300, 10 ** 6, ValueError, "^ttl cannot exceed 300$"),
        (5, None, TypeError, ""),
    ])
    def test_refused_ttl(self, calls, limit, ttl, error, message):
        with pytest.raises(error, match=message):
            make(calls, limit).start_serving("scope", {}, {}, "m1", "tr1", "name", ttl)
        assert calls == []

    def test_keywords_and_passthrough(self, calls):
        gw = make(calls)
        gw.start_serving(request_scope="scope", serving_settings=1, dataset_settings_dict=2, model_id=3,
                         training_session_id=4, model_name=5, ttl=6, graph_settings={"g": 1}, logrocket_url="u")
        assert calls[-1][2] == {"logrocket_url": "u", "graph_settings": {"g": 1}}
        assert gw.get_serving_status("s-1") == {"x": 1} and gw.get_serving_file(serving_session_id="s-1") == "/z.zip"

    def test_stop_publishes_on_the_broker(self, calls):
        broker = MessageBroker()
        with broker.subscribe() as subscription:
            assert make(calls, broker=broker).stop_serving("never-started") is None
            message = subscription.get(timeout=1)
        assert message == {"event": "serving-stop", "payload": {"serving_session_id": "never-started"}}
        assert list(message) == ["event", "payload"]


class TestTesting:
    def test_start(self, calls):
        assert make(calls).start_testing("scope", [{"m": 1}], ["confusion_matrix"]) == "t-1"
        assert calls == [("testing.new_id", (), {}),
                         ("executor.enqueue", ("testing_task", "scope", "t-1", [{"m": 1}], ["confusion_matrix"]),
                          {"logrocket_url": ""})]

    STATUS = {"progress": 0.5}

    @pytest.mark.parametrize("record, expected", [
        (None, {}),
        ({"error": "boom"}, {"error": "boom"}),
        ({"status": STATUS, "results": {}}, {"progress": 0.5, "error": None}),
        ({"status": {"progress": 1}, "error": {"m": 1}}, {"progress": 1, "error": {"m": 1}}),
    ], ids=["none", "error-only", "status-only", "status-and-error"])
    def test_status(self, calls, record, expected):
        status = make(calls, testing_answers={"get_latest": record}).get_testing_status("t-1")
        assert status == expected
        if record and "status" in record:
            assert status is record["status"]

    def test_results(self, calls):
        results = {"confusion_matrix": [[1]]}
        assert make(calls, testing_answers={"get_latest": {"results": results}}).get_testing_results("t") is results
        assert make(calls, testing_answers={"get_latest": None}).get_testing_results("t") == {}
        with pytest.raises(KeyError, match="results"):
            make(calls, testing_answers={"get_latest": {"status": {}}}).get_testing_results("t")
