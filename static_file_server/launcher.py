"""The launcher's console script, `kestrova-launcher`.

An extension module cannot run as `python -m`'s main module, so the launcher starts here. It waits
for the front-end server, opens it in the browser (or says how to open it by hand) and then idles
until it is stopped. It logs to standard output in the system's one line format.

    KS_FRONTEND_PORT            the front-end server's port, when it is not the default 8080
    KS_FILE_SERVING_TOKEN_FILE  where the user reads the token, named when no browser could be opened
"""
import logging
import os
import sys

from kestrova.log_filters import FORMAT
from static_file_server import site_starter


def main():
    logging.basicConfig(stream=sys.stdout, format=FORMAT, level=logging.INFO)
    port = os.environ.get("KS_FRONTEND_PORT", "").strip()
    if port:
        site_starter._port = int(port)
    site_starter.launchAndKeepAlive()
