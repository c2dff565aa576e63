"""`make run`: the whole system in the foreground, on loopback, each program as its own process.

    python -m tools.runner [PROCFILE]        (tools/run_system.py [PROCFILE] is the same)

The programs are the entries of the Procfile (by default the one at the repository's root). Each
runs in a session and process group of its own; its lines are printed prefixed with the time and
its name. One module per concern:

- `prepare`: the data folder (TAMSEL_DATA_DIR, by default ~/.tamsel, its owner's only), the
  ports (KS_REDIS_PORT, KS_BACKEND_PORT, KS_KERNEL_PORT, KS_FRONTEND_PORT: one that is set must
  be free; one that is not takes its default, 6379, 8000, 5001, 8080, or a free port when that
  is in use), the installation's access token (<data folder>/access_token, printed only in the
  front-end's address of the ready and "already running" lines), the broker's password of
  this run, server mode, and the programs' environment built from them;
- `checks`: before anything is written or any port is probed, every program's executable and
  settings;
- `lock`: one system per data folder, and where it runs (<data folder>/run.lock, JSON);
- `lines`: the broker's lines in the system's log format, TensorFlow's native notes left out of
  the kernel's;
- `supervise`: starting, watching and stopping the programs;
- `groups`: the guard that ends the programs' process groups when the runner is killed outright
  (the tests' harness starts its programs under it too);
- `cli`: the command line, its order and its exit status.
"""
