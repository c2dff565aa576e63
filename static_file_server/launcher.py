"""The launcher's console script, `kestrova-launcher`.

An extension module cannot run as `python -m`'s main module, so the launcher starts here. It waits
for the front-end server, opens it in the browser (or says how to open it by hand) and then idles
until it is stopped. It logs to standard output in the system's one line format.

    KS_FRONTEND_PORT            the front-end server's port, when it is not the default 8080
    KS_FILE_SERVING_TOKEN_FILE  where the user reads the token, named when no browser could be opened
"""
import logging
import sys

from kshared import env, logs
from static_file_server import site_starter


def read_settings():
    """The launcher's settings: the front-end server's port (`kshared.env.SettingError` for a bad one)."""
    return env.port("KS_FRONTEND_PORT", site_starter._port)


@env.exit_on_error
def main():
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(logs.LineFormatter())
    logging.basicConfig(handlers=[handler], level=logging.INFO)
    site_starter._port = read_settings()
    site_starter.launchAndKeepAlive()
