"""The kernel as the whole system's runner starts it (`python -m kestrova.local_kernel`).

Run together with the backend and the front-end on one machine, the kernel is only ever called
from that machine, so here it listens on loopback alone. Everything else is the kernel's own
start-up (`kestrova.kernel_start`, then `kestrova.coreServer.main`), flags and settings included.
"""
import sys

from kshared import env

from kestrova import kernel_start


def read_settings():
    """Every setting this start reads (`kshared.env.SettingError` for a bad one)."""
    return kernel_start.read_settings(loopback=True)


@env.exit_on_error(program="local_kernel")
def main():
    return kernel_start.start("local_kernel", loopback=True)


if __name__ == "__main__":
    sys.exit(main())
