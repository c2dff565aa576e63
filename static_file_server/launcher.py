"""The launcher's console script, `kestrova-launcher`.

An extension module cannot run as `python -m`'s main module, so the launcher starts here. It waits
for the front-end server, opens it in the browser and then idles until it is stopped.

    KS_FRONTEND_PORT   the front-end server's port, when it is not the default 8080
"""
import os

from static_file_server import site_starter


def main():
    port = os.environ.get("KS_FRONTEND_PORT", "").strip()
    if port:
        site_starter._port = int(port)
    site_starter.launchAndKeepAlive()
