"""In-memory, thread-safe stores of serving and testing sessions.

A session's id is made by its store; the session's worker writes records with `set_latest` and
pollers read the latest with `get_latest` (None before the first). Records are kept in a
bounded `RecordCache`.
"""
import threading
import uuid

from kestrova.caching.records import RecordCache


class _SessionResults:
    def __init__(self, cache=None):
        self._cache = RecordCache() if cache is None else cache

    @staticmethod
    def _make_id():
        return uuid.uuid4().hex

    def set_latest(self, session_id, record):
        self._cache.put(session_id, record)

    def get_latest(self, session_id):
        return self._cache.get(session_id)


class TestingResultsAccess(_SessionResults):
    __test__ = False  # not a test class, whatever its name

    def new_id(self):
        return self._make_id()


class ServingResultsAccess(_SessionResults):
    def __init__(self, cache=None):
        super().__init__(cache)
        self._lock = threading.Lock()
        self._sessions = {}  # id -> (model id, served ZIP path)

    def new_id(self, request_scope, model_id):
        session_id = self._make_id()
        with self._lock:
            self._sessions[session_id] = [model_id, None]
        return session_id

    def set_served_zip(self, session_id, path):
        with self._lock:
            self._sessions.setdefault(session_id, [None, None])[1] = path

    def get_served_zip(self, session_id):
        with self._lock:
            entry = self._sessions.get(session_id)
        return entry[1] if entry else None
