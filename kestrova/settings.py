"""The kernel's own settings, read from the environment once, at import.

    KS_TASK_WORKERS       threads that run preprocessing, serving and testing tasks (default 4)
    KS_MAX_SERVING_TTL    the longest a served model may live, in seconds (default: no limit)
    KS_MAX_REQUEST_BYTES  the largest JSON body the kernel's endpoints accept (default 16 MiB)
    KS_MAX_JSON_DEPTH     the deepest nesting of arrays and objects a JSON body may have (default 64)
    KS_MAX_WAITING_TASKS  tasks that may wait for a worker; a start beyond them is refused (default 64)
    KS_MAX_SESSION_BYTES  the bytes the records of finished preprocessing sessions may take together;
                          past them the oldest finished records are dropped (default 512 MiB)
    KS_MAX_WAITING_BYTES  the bytes of the start bodies of the sessions waiting for a worker; a start
                          beyond them is refused (default 256 MiB)
    KS_MAX_DATATYPES_CALLS  datatypes calls in progress at once, each waiting on the backend and
                          reading a dataset; one beyond them is refused (default 4)
"""
from kshared import env

TASK_WORKERS = env.whole("KS_TASK_WORKERS", 4)
MAX_SERVING_TTL = env.whole("KS_MAX_SERVING_TTL", None, what="a whole number of seconds")
MAX_REQUEST_BYTES = env.size("KS_MAX_REQUEST_BYTES", 16 * 1024 * 1024)
MAX_JSON_DEPTH = env.whole("KS_MAX_JSON_DEPTH", 64)
MAX_WAITING_TASKS = env.whole("KS_MAX_WAITING_TASKS", 64)
MAX_SESSION_BYTES = env.size("KS_MAX_SESSION_BYTES", 512 * 1024 * 1024)
MAX_WAITING_BYTES = env.size("KS_MAX_WAITING_BYTES", 256 * 1024 * 1024)
MAX_DATATYPES_CALLS = env.whole("KS_MAX_DATATYPES_CALLS", 4)
