"""The kernel as the whole system's runner starts it (`python -m kestrova.local_kernel`).

`kestrova-kernel` serves on every interface, on port 5001. Run together with the backend and the
front-end on one machine, the kernel is only ever called from that machine, so here it listens
on loopback; and where port 5001 is taken, the runner hands it another. Everything else is the
kernel's own start-up (`kestrova.coreServer.main`), flags included.

    KS_KERNEL_PORT          the port to serve on (default: the kernel's own)
    KS_LOG_REPEAT_SECONDS   at most one "Task queue depth" warning per this many seconds (10)
"""
import logging
import os
import sys

import waitress

from kestrova import coreServer
from kshared import env, logs

LOOPBACK = "127.0.0.1"


def _serve_on_loopback(app, **options):
    options["host"] = LOOPBACK
    return waitress.serve(app, **options)


@env.exit_on_error
def main():
    port = os.environ.get("KS_KERNEL_PORT", "").strip()
    if port:
        coreServer.PORT_RENDERING_KERNEL = int(port)
    coreServer.serve = _serve_on_loopback
    logging.getLogger(logs.QUEUE_LOGGER).addFilter(logs.RepeatLimit(logs.repeat_seconds("KS_LOG_REPEAT_SECONDS")))
    return coreServer.main()


if __name__ == "__main__":
    sys.exit(main())
