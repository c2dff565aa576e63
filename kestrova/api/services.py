"""The kernel's collaborators, built once at start-up and handed to the facades.

One `PrepResultsAccess` over one `RecordCache` is shared by the preprocessing worker (writer)
and the dataset gateway (reader); the task executor runs the workers on its own threads.
A session's id names its work: a start for a session that already waits or runs enqueues
nothing, so one record is never written by two runs at once. A session waits holding its
start's body, counted against KS_MAX_WAITING_BYTES, and its settings are parsed from it again
when a worker takes it (unless the worker takes it before the start is answered).
"""
import json

from kestrova import settings
from kestrova.caching.records import RecordCache
from kestrova.dataset_gateway import DatasetGateway
from kestrova.infer_gateway import InferGateway
from kestrova.messaging import MessageBroker
from kestrova.prep_gateway import PreprocessingSessionInterface
from kestrova.resources.datasets import DatasetAccess
from kestrova.resources.prep_results import PrepResultsAccess
from kestrova.resources.session_results import ServingResultsAccess, TestingResultsAccess
from kestrova.tamsel_client import TamselClient
from kestrova.tasks import TaskExecutor
from kestrova.tracking.tracker import EventTracker


FINAL_PREPROCESSING_STATUSES = frozenset({"complete", "failed"})


def is_finished_preprocessing(record):
    return isinstance(record, dict) and record.get("status") in FINAL_PREPROCESSING_STATUSES


def preprocessing_session_of(request_scope, dataset_settings_dict, preprocessing_session_id, logrocket_url=""):
    return preprocessing_session_id


class StartBody:
    """The body of the start that made a session, which holds its settings: what the session
    keeps while it waits, a fraction of the memory of the parsed settings.

    Until its start has been answered it lends the settings that start parsed too, so that a
    worker taking the session at once does not parse them again: a parse holds the interpreter
    for its whole length, and the start's answer would wait for it."""

    __slots__ = ("raw", "_lent")

    def __init__(self, raw, lent=None):
        self.raw = raw
        self._lent = lent

    def settings(self):
        lent, self._lent = self._lent, None
        return json.loads(self.raw)["datasetSettings"] if lent is None else lent

    def release(self):
        """The start has been answered: the settings are parsed again when a worker takes them."""
        self._lent = None


def _start_body_of(settings_dict):
    """The raw body of the request being served when `settings_dict` is what it holds."""
    from flask import has_request_context, request

    if not has_request_context():
        return None
    body = request.get_json(silent=True)
    if not isinstance(body, dict) or body.get("datasetSettings") is not settings_dict:
        return None
    return request.get_data(cache=True)


def start_body_bytes(request_scope, settings_dict, *args, **kwargs):
    raw = _start_body_of(settings_dict)
    return 0 if raw is None else len(raw)


def pack_start(args, kwargs):
    from flask import after_this_request

    raw = _start_body_of(args[1])
    if raw is None:
        return args, kwargs
    start_body = StartBody(raw, lent=args[1])

    @after_this_request
    def release_when_answered(response):
        response.call_on_close(start_body.release)
        return response

    return (args[0], start_body, *args[2:]), kwargs


def unpack_start(args, kwargs):
    if isinstance(args[1], StartBody):
        args = (args[0], args[1].settings(), *args[2:])
    return args, kwargs


class KernelServices:
    def __init__(self, tamsel=None, event_tracker=None, max_workers=None, max_serving_ttl=None,
                 max_waiting_tasks=None, max_session_bytes=None, max_waiting_bytes=None):
        self.tamsel = TamselClient() if tamsel is None else tamsel
        self.event_tracker = EventTracker() if event_tracker is None else event_tracker
        self.dataset_access = DatasetAccess(self.tamsel)
        self.prep_results = PrepResultsAccess(RecordCache(
            max_bytes=max_session_bytes or settings.MAX_SESSION_BYTES, is_final=is_finished_preprocessing))
        self.serving_results = ServingResultsAccess()
        self.testing_results = TestingResultsAccess()
        self.message_broker = MessageBroker()
        self.preprocessing = PreprocessingSessionInterface(self.dataset_access, self.prep_results)
        self.task_executor = TaskExecutor(
            {"preprocessing_task": self.preprocessing.run},
            max_workers=max_workers or settings.TASK_WORKERS,
            max_waiting=max_waiting_tasks or settings.MAX_WAITING_TASKS,
            task_keys={"preprocessing_task": preprocessing_session_of},
            max_waiting_bytes=max_waiting_bytes or settings.MAX_WAITING_BYTES,
            task_sizes={"preprocessing_task": start_body_bytes},
            task_packing={"preprocessing_task": (pack_start, unpack_start)},
        )
        self.dataset_gateway = DatasetGateway(self.task_executor, self.event_tracker, self.prep_results,
                                              self.dataset_access)
        self.infer_gateway = InferGateway(
            self.task_executor, self.message_broker, self.testing_results, self.serving_results,
            max_serving_ttl=settings.MAX_SERVING_TTL if max_serving_ttl is None else max_serving_ttl,
        )

    def shutdown(self, wait=True):
        self.task_executor.shutdown(wait=wait)
