"""The kernel's collaborators, built once at start-up and handed to the facades.

One `PrepResultsAccess` over one `RecordCache` is shared by the preprocessing worker (writer)
and the dataset gateway (reader); the task executor runs the workers on its own threads.
A session's id names its work: a start for a session that already waits or runs enqueues
nothing, so one record is never written by two runs at once.
"""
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


def start_body_bytes(*args, **kwargs):
    """What a waiting session holds, measured by the body of the start that made it: known
    without walking the settings again."""
    from flask import has_request_context, request

    if not has_request_context():
        return 0
    return request.content_length or len(request.get_data(cache=True))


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
        )
        self.dataset_gateway = DatasetGateway(self.task_executor, self.event_tracker, self.prep_results,
                                              self.dataset_access)
        self.infer_gateway = InferGateway(
            self.task_executor, self.message_broker, self.testing_results, self.serving_results,
            max_serving_ttl=settings.MAX_SERVING_TTL if max_serving_ttl is None else max_serving_ttl,
        )

    def shutdown(self, wait=True):
        self.task_executor.shutdown(wait=wait)
