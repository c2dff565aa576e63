"""The backend with what only the serving tests need, served by the backend's own gunicorn set-up.

- /slow/ never ends by itself; it first opens the worker's own database connection and writes
  the serving process's id to the file named by SLOW_MARK, so the test knows which worker to
  watch;
- loading this module queries the database, as a start-up check might, so the master holds a
  connection when it is about to fork;
- with FORK_MARK set, the file it names gets a line "<pid> <held>" from the master once it holds
  that connection and from every child right after it is forked, before it serves anything:
  <held> is 1 when the process then has the database file open. What a worker holds later
  depends on the requests it serves; what it holds at the fork is what it inherited.
"""
import os
import time

from django.db import connection

from tamsel.wsgi import application as backend

_DATABASE = os.path.realpath(connection.settings_dict["NAME"])


def _note_database_held():
    held = False
    for fd in os.listdir("/proc/self/fd"):
        try:
            held = held or os.path.realpath(f"/proc/self/fd/{fd}") == _DATABASE
        except OSError:
            pass  # the listing's own descriptor, closed by now
    with open(os.environ["FORK_MARK"], "a") as mark:
        mark.write(f"{os.getpid()} {int(held)}\n")


with connection.cursor() as cursor:
    cursor.execute("SELECT 1")

if os.environ.get("FORK_MARK"):
    _note_database_held()
    os.register_at_fork(after_in_child=_note_database_held)


def application(environ, start_response):
    if environ.get("PATH_INFO") == "/slow/":
        with connection.cursor() as cursor:
            cursor.execute("SELECT 1")
        with open(os.environ["SLOW_MARK"], "a") as mark:
            mark.write(f"{os.getpid()}\n")
        time.sleep(600)
    return backend(environ, start_response)
