"""The glue between a queue task and its worker function: work that keeps failing in one process is
logged in full once, then in one line, until it succeeds again."""
import logging

import pytest
from celery.exceptions import Ignore

from tamsel.tasks import celery as glue


class Task:
    name = "delete_path"

    class request:
        id = "t1"


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    monkeypatch.setattr(glue, "_failing", set())


def run(outcome, path="/p/1/upload"):
    def fn(cancel_token, status_callback, given):
        if outcome == "fails":
            raise OSError(16, "A mount point", given)
        return "done"

    try:
        return glue.work_in_celery(Task, fn, path)
    except Ignore:
        return "one line"
    except OSError:
        return "raised"


@pytest.mark.parametrize("outcomes, expected", [
    (["fails", "fails", "fails"], ["raised", "one line", "one line"]),
    # A success in between: the next failure is news again.
    (["fails", "fails", "removes", "fails"], ["raised", "one line", "done", "raised"]),
])
def test_a_failure_repeated_is_one_line_until_the_work_succeeds(caplog, outcomes, expected):
    caplog.set_level(logging.ERROR, logger=glue.__name__)
    assert [run(outcome) for outcome in outcomes] == expected
    lines = [r.getMessage() for r in caplog.records]
    assert len(lines) == expected.count("one line")
    assert all("failed again for '/p/1/upload': OSError(16, 'A mount point')" in line for line in lines)


def test_each_folder_is_logged_in_full_once():
    assert [run("fails", "/p/1/upload"), run("fails", "/p/2/upload"), run("fails", "/p/1/upload")] == \
        ["raised", "raised", "one line"]
