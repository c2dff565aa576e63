"""The backend with what only the serving tests need, served by the backend's own gunicorn set-up.

- /slow/ never ends by itself; it first writes the serving process's id to the file named by
  SLOW_MARK, so the test knows which worker to watch;
- loading this module queries the database, as a start-up check might, so the master holds a
  connection when it is about to fork.
"""
import os
import time

from django.db import connection

from tamsel.wsgi import application as backend

with connection.cursor() as cursor:
    cursor.execute("SELECT 1")


def application(environ, start_response):
    if environ.get("PATH_INFO") == "/slow/":
        with open(os.environ["SLOW_MARK"], "a") as mark:
            mark.write(f"{os.getpid()}\n")
        time.sleep(600)
    return backend(environ, start_response)
