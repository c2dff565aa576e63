"""Where a record write takes the write lock: its body read and parsed before, every statement
that writes under it. The views wrap their handler through the framework's own request cycle;
should the framework come to look the handler up elsewhere, writes would run unlocked, and this
says so."""
import json

import pytest
from django.db import connection

from tamsel import guards
from tamsel.api.models import Dataset, Model, Notebook, Project

pytestmark = pytest.mark.django_db


class RecordingLock(guards.FairLock):
    held = False

    def acquire(self, timeout):
        self.held = super().acquire(timeout)
        return self.held

    def release(self):
        self.held = False
        super().release()


@pytest.fixture
def lock(monkeypatch):
    lock = RecordingLock()
    monkeypatch.setattr(guards, "WRITE_LOCK", lock)
    return lock


@pytest.fixture
def records():
    project = Project.all_objects.create(name="p", owner="any")
    return {
        "project": project.pk,
        "dataset": Dataset.objects.create(project=project, name="d").pk,
        "model": Model.objects.create(project=project, name="m").pk,
        "notebook": Notebook.objects.create(project=project, name="n").pk,
    }


WRITES = [
    ("POST", "/api/projects/", {"name": "new", "owner": "any"}, 201),
    ("PUT", "/api/projects/{project}/", {"name": "changed", "owner": "any"}, 200),
    ("PATCH", "/api/datasets/{dataset}/", {"name": "changed"}, 200),
    ("POST", "/api/models/", {"project": "{project}", "name": "new", "datasets": ["{dataset}"]}, 201),
    ("POST", "/api/models/{model}/save_json/", {"layers": [1]}, 204),
    ("DELETE", "/api/notebooks/{notebook}/", None, 204),
    # Refused by the handler, under the lock.
    ("PATCH", "/api/datasets/{dataset}/", {"name": ""}, 400),
]


def filled(value, records):
    if isinstance(value, dict):
        return {k: filled(v, records) for k, v in value.items()}
    if isinstance(value, list):
        return [filled(v, records) for v in value]
    if isinstance(value, str) and value.startswith("{"):
        return records[value.strip("{}")]
    return value


@pytest.mark.parametrize("method, path, body, status", WRITES, ids=[f"{m} {p} {s}" for m, p, _, s in WRITES])
def test_the_body_is_parsed_before_the_write_lock_and_every_write_runs_under_it(api, lock, records, monkeypatch,
                                                                                 method, path, body, status):
    parsed = []
    parse = guards.JSONParser.parse

    def parse_noting_the_lock(self, *args, **kwargs):
        parsed.append(lock.held)
        return parse(self, *args, **kwargs)

    monkeypatch.setattr(guards.JSONParser, "parse", parse_noting_the_lock)
    writes = []

    def record(execute, sql, params, many, context):
        if sql.lstrip().upper().startswith(("INSERT", "UPDATE", "DELETE")):
            writes.append(lock.held)
        return execute(sql, params, many, context)

    with connection.execute_wrapper(record):
        if body is None:
            answer = api.generic(method, path.format(**records))
        else:
            answer = api.generic(method, path.format(**records), json.dumps(filled(body, records)),
                                 content_type="application/json")
    assert answer.status_code == status, answer.content
    assert parsed == ([False] if body is not None else [])
    assert all(writes) and (writes or status >= 400), writes
    assert not lock.held and lock._next == 1  # taken once, by the handler, and given back
