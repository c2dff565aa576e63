"""The preprocessing session worker: the records it writes, its failure path and its boundary."""
import gc
import logging
import weakref

import pandas as pd
import pytest

from kestrova import prep_gateway
from kestrova.caching.records import RecordCache
from kestrova.data.settings import DatasetSettings
from kestrova.prep_gateway import PreprocessingSessionInterface
from kestrova.request_scope import RequestScope
from kestrova.resources.prep_results import PrepResultsAccess
from kestrova.utils import KernelError

SETTINGS = {"datasetId": 9, "featureSpecs": {
    "review": {"iotype": "input", "datatype": "text"},
    "spam": {"iotype": "target", "datatype": "binary"},
}}
FRAME = pd.DataFrame({"review": ["good food", "bad"], "spam": [False, True]})
SCOPE = RequestScope(auth_token={"sub": "u1"}, auth_token_raw="raw-token", user_email=None, user_id="u1")


class WritesCache(RecordCache):
    """Keeps every record put, in order."""

    __slots__ = ("puts",)

    def __init__(self):
        super().__init__()
        self.puts = []

    def put(self, key, value):
        self.puts.append((key, value))
        super().put(key, value)


class FakeDatasetAccess:
    def __init__(self, df=FRAME, error=None):
        self.df, self.error, self.calls = df, error, []

    def get_dataframe(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.df.copy()


@pytest.fixture
def reports(monkeypatch):
    sent = []
    monkeypatch.setattr(prep_gateway.utils, "send_ex_to_sentry", lambda e, scope: sent.append((e, scope)))
    return sent


def run(access, settings=SETTINGS, scope=SCOPE, **kwargs):
    cache = WritesCache()
    worker = PreprocessingSessionInterface(access, PrepResultsAccess(cache))
    assert worker.run(scope, settings, "sid", **kwargs) is None
    assert {key for key, _ in cache.puts} <= {"sid"}
    return [record for _, record in cache.puts]


def test_a_session_that_completes(tf, reports):
    access = FakeDatasetAccess()
    records = run(access)
    assert [r["status"] for r in records] == [
        "Initializing preprocessing...",
        "Step 1/2 for feature 'review': building text pipeline",
        "Step 1/2 for feature 'review': building text pipeline' [0 / 2 samples processed]",
        "Step 1/2 for feature 'review': building text pipeline' [1 / 2 samples processed]",
        "Step 2/2 for feature 'spam': building binary pipeline",
        "complete",
    ]
    assert all(r["metadata"] is None and r["error"] is None for r in records[:-1])
    final = records[-1]
    assert final["error"] is None and set(final["metadata"]) == {"review", "spam"}
    word_index = tf.keras.preprocessing.text.tokenizer_from_json(
        final["metadata"]["review"]["preprocessing"]["tokenizer"]).word_index
    assert set(word_index) == {"good", "food", "bad"}
    assert access.calls == [((SCOPE, 9), {"fix_paths_for": []})]
    assert reports == []


@pytest.mark.parametrize("args, text", [
    (("A", "B", 3, 1), "Step 1/3 for feature 'B': building A pipeline"),
    (("A", "B", 3, 1, 0, 10), "Step 1/3 for feature 'B': building A pipeline' [0 / 10 samples processed]"),
    (("A", "B", 3, 1, 5, 0), "Step 1/3 for feature 'B': building A pipeline"),
    (("A", "B", 3, 1, 5, None), "Step 1/3 for feature 'B': building A pipeline"),
    (("A", "B", 3, 1, None, 10), "Step 1/3 for feature 'B': building A pipeline"),
    # a feature's name is the caller's text: every character of it is kept
    (("A", "r\ud800\x00\u00e9", 3, 1, 0, 1), "Step 1/3 for feature 'r\ud800\x00\u00e9': building A pipeline' [0 / 1 samples processed]"),
])
def test_progress_texts(monkeypatch, reports, args, text):
    def compute_metadata(df, dataset_settings, num_repeats=None, on_status_updated=None):
        assert num_repeats == 1 and isinstance(dataset_settings, DatasetSettings)
        on_status_updated(*args)
        return {"m": 1}

    monkeypatch.setattr(prep_gateway.DataLoader, "compute_metadata", compute_metadata)
    records = run(FakeDatasetAccess())
    assert [r["status"] for r in records] == ["Initializing preprocessing...", text, "complete"]
    assert records[-1]["metadata"] == {"m": 1}


def test_callback_is_made_per_run(monkeypatch, reports):
    seen = []
    monkeypatch.setattr(prep_gateway.DataLoader, "compute_metadata",
                        lambda df, s, num_repeats=None, on_status_updated=None: seen.append(on_status_updated))
    run(FakeDatasetAccess())
    run(FakeDatasetAccess())
    assert seen[0] is not seen[1]
    assert seen[0].__qualname__ == "PreprocessingSessionInterface._run_internal.<locals>.on_status_updated"


class TestFailure:
    @pytest.mark.parametrize("settings, access, statuses, cause", [
        ([1, 2], FakeDatasetAccess(), ["failed"], ValueError),
        (SETTINGS, FakeDatasetAccess(df=FRAME.iloc[:0]), ["Initializing preprocessing...", "failed"], ValueError),
        (SETTINGS, FakeDatasetAccess(error=OSError("no such file")), ["Initializing preprocessing...", "failed"],
         OSError),
    ], ids=["settings-refused", "resolver-gives-none", "read-fails"])
    def test_failed_record_log_and_report(self, caplog, reports, monkeypatch, settings, access, statuses, cause):
        computed = []
        monkeypatch.setattr(prep_gateway.DataLoader, "compute_metadata", lambda *a, **k: computed.append(1))
        caplog.set_level(logging.ERROR, logger="kestrova.prep_gateway")
        records = run(access, settings=settings)
        assert [r["status"] for r in records] == statuses and computed == []
        failed = records[-1]
        assert failed["metadata"] is None
        assert failed["error"]["message"] == "Error during preprocessing!"
        assert failed["error"]["type"] == cause.__name__
        if access.df is not None and len(access.df) == 0:
            assert "Invalid dataframe!" in failed["error"]["details"]

        (record,) = caplog.records
        assert record.getMessage() == "Exception in preprocessing session interface!"
        assert isinstance(record.exc_info[1], cause)
        ((error, scope),) = reports
        assert error is record.exc_info[1]
        assert type(scope) is RequestScope and scope is not SCOPE
        assert scope == dict(SCOPE, preprocessing_session_id="sid", dataset_settings_dict=settings, logrocket_url="")
        assert "logrocket_url" not in SCOPE

    def test_error_dictionary_is_the_kernel_errors(self, reports):
        error = OSError("disk gone")
        records = run(FakeDatasetAccess(error=error), logrocket_url="https://replay/7")
        expected = KernelError.from_exception(error, message="Error during preprocessing!").to_dict()
        assert records[-1]["error"]["message"] == expected["message"]
        assert records[-1]["error"]["type"] == expected["type"] == "OSError"
        # The details say what failed in words; the traceback is in the log.
        assert records[-1]["error"]["details"] == expected["details"] == "OSError: disk gone"
        assert reports[0][1]["logrocket_url"] == "https://replay/7"

    @pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
    def test_interrupts_propagate_without_a_failed_record(self, reports, error):
        cache = WritesCache()
        worker = PreprocessingSessionInterface(FakeDatasetAccess(error=error()), PrepResultsAccess(cache))
        with pytest.raises(error):
            worker.run(SCOPE, SETTINGS, "sid")
        assert [r["status"] for _, r in cache.puts] == ["Initializing preprocessing..."]
        assert reports == []

    def test_an_error_while_handling_propagates(self, monkeypatch):
        def broken_report(e, scope):
            raise RuntimeError("reporting down")

        monkeypatch.setattr(prep_gateway.utils, "send_ex_to_sentry", broken_report)
        worker = PreprocessingSessionInterface(FakeDatasetAccess(error=OSError("x")), PrepResultsAccess(RecordCache()))
        with pytest.raises(RuntimeError, match="reporting down"):
            worker.run(SCOPE, SETTINGS, "sid")
        assert worker._results_access.get_status("sid") == "failed"


FAILING_SESSION = """
    import sentry_sdk
    from kestrova import utils
    from kestrova.caching.records import RecordCache
    from kestrova.prep_gateway import PreprocessingSessionInterface
    from kestrova.request_scope import RequestScope
    from kestrova.resources.prep_results import PrepResultsAccess

    TOKEN = {token!r}
    utils.setup_sentry()

    class Access:
        def get_dataframe(self, request_scope, dataset_id, fix_paths_for=None):
            headers = {{"Authorization": "Bearer " + request_scope["auth_token_raw"]}}
            raise OSError("the dataset is gone")

    scope = RequestScope(auth_token={{"sub": "u1", "email": "ada@example.org"}}, auth_token_raw=TOKEN,
                         user_email="ada@example.org", user_id="u1")
    results = PrepResultsAccess(RecordCache())
    PreprocessingSessionInterface(Access(), results).run(scope, {{"datasetId": 4}}, "sid", logrocket_url="lr")
    assert results.get_status("sid") == "failed"
    sentry_sdk.flush(10)
"""


def test_the_failure_report_carries_no_token(fresh_python, sentry_service, make_token):
    token = make_token({"sub": "u1"}, "k")
    fresh_python(FAILING_SESSION.format(token=token), env={"KS_SENTRY_DSN": sentry_service.dsn})
    events = sentry_service.events()
    # One report: the explicit one, with the extended scope (the log record makes none).
    reported = [e for e in events if e.get("contexts", {}).get("request_scope")]
    assert len(events) == len(reported) == 1
    assert reported[0]["contexts"]["request_scope"] == {
        "user_email": "ada@example.org", "user_id": "u1", "preprocessing_session_id": "sid",
        "dataset_settings_dict": {"datasetId": 4}, "logrocket_url": "lr"}
    assert reported[0]["exception"]["values"][-1]["value"] == "the dataset is gone"
    # The report has the failing frames, though no frame's variables (which held the token).
    frames = reported[0]["exception"]["values"][-1]["stacktrace"]["frames"]
    assert [f["function"] for f in frames][-1] == "get_dataframe"
    assert all("vars" not in f for f in frames)
    bodies = sentry_service.bodies()
    assert bodies
    for body in bodies:
        for part in token.split("."):
            assert part not in body


def test_the_callback_is_collected_with_a_cycle_through_the_store(monkeypatch, reports):
    # callback -> results store -> what the store keeps -> callback
    results = PrepResultsAccess(WritesCache())
    results.kept = []
    seen = []

    def compute_metadata(df, dataset_settings, num_repeats=None, on_status_updated=None):
        results.kept.append(on_status_updated)
        seen.append(weakref.ref(on_status_updated))
        return {}

    monkeypatch.setattr(prep_gateway.DataLoader, "compute_metadata", compute_metadata)
    PreprocessingSessionInterface(FakeDatasetAccess(), results).run(SCOPE, SETTINGS, "sid")
    del results, compute_metadata
    monkeypatch.undo()
    gc.collect()
    assert seen[0]() is None
