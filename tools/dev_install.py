"""Development install helpers. pyproject.toml names what the programs need; constraints.txt pins
every package that list resolves to, transitive ones included, so that two installs agree.

    python tools/dev_install.py install [VENV]  make VENV (default .venv) hold exactly the pinned
                                                versions; silent when it already does
    python tools/dev_install.py lock            resolve pyproject.toml's list afresh in a scratch
                                                venv and rewrite constraints.txt (`make lock`)
    python tools/dev_install.py requirements    print pyproject.toml's requirements, one a line
    python tools/dev_install.py link            make the source tree importable from the venv
                                                and write the console scripts of [project.scripts]

install and lock run under CPython 3.11 (make's PYTHON, python3 by default); another interpreter
is one line saying so, status 2.
"""
import json
import os
import platform
import re
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CONSTRAINTS = os.path.join(ROOT, "constraints.txt")
# Installed first, on their own: the pinned set is then resolved by the pinned pip.
INSTALLERS = ("pip", "setuptools")
# Said before a first install starts, so that minutes of pip's output are not taken for a hang:
# about 2.5 minutes with pip's download cache warm, more when TensorFlow has to be downloaded.
FIRST_INSTALL_MINUTES = "3-6"

PIP = ["-m", "pip", "--disable-pip-version-check"]
# The interpreter the environment is made with: the plug-ins are built for its ABI, and the pins
# are resolved for it. This file loads in older interpreters too, so that they are told so.
REQUIRED_PYTHON = ("CPython", (3, 11))


def python_problem(implementation=None, version=None, executable=None):
    """The one line saying why this interpreter (or the one described) cannot make the virtual
    environment, or None when it can."""
    implementation = implementation or platform.python_implementation()
    version = tuple((version or sys.version_info)[:3])
    if (implementation, version[:2]) == REQUIRED_PYTHON:
        return None
    name, (major, minor) = REQUIRED_PYTHON
    return (f"{name} {major}.{minor} is required, and {executable or sys.executable} is {implementation} "
            f"{'.'.join(map(str, version))}: install {name} {major}.{minor}, or name its interpreter with "
            f"PYTHON= (`make run PYTHON=python{major}.{minor}`)")


def project():
    import tomllib  # 3.11's: loaded after the interpreter's check

    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def requirements():
    meta = project()
    reqs = list(meta["dependencies"])
    for extra in meta.get("optional-dependencies", {}).values():
        reqs.extend(extra)
    return reqs


def canonical(name):
    return re.sub(r"[-_.]+", "-", name).lower()


def pins():
    """{canonical name: version} of constraints.txt."""
    found = {}
    with open(CONSTRAINTS) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, version = line.partition("==")
                found[canonical(name.strip())] = version.strip()
    return found


INSTALLED = """
import importlib.metadata, json
print(json.dumps({d.metadata["Name"]: d.version for d in importlib.metadata.distributions()}))
"""


def installed(python):
    out = subprocess.run([python, "-c", INSTALLED], check=True, capture_output=True, text=True).stdout
    return {canonical(name): version for name, version in json.loads(out).items()}


class Interrupted(Exception):
    """Ctrl-C during an install: the install's one line says how it is finished."""


# pip's lines about what it leaves as it is: a later install says only what it changes.
UNCHANGED = ("Requirement already satisfied:",)


def run(*argv, quiet_unchanged=False):
    """Runs a step of the install. In a session of its own, so that a Ctrl-C reaches this
    process alone and pip's own report of it (a traceback) is never printed: the step is ended
    here, and the interruption is one line."""
    process = None
    try:
        process = subprocess.Popen(argv, start_new_session=True,
                                   stdout=subprocess.PIPE if quiet_unchanged else None, text=quiet_unchanged)
        if quiet_unchanged:
            for line in process.stdout:
                if not line.startswith(UNCHANGED):
                    sys.stdout.write(line)
                    sys.stdout.flush()
        status = process.wait()
    except KeyboardInterrupt:
        if process is None:
            raise Interrupted() from None
        process.terminate()
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        raise Interrupted() from None
    if status:
        raise subprocess.CalledProcessError(status, argv)


def install(venv):
    python = os.path.join(venv, "bin", "python")
    # pip is the last thing a new environment gets: without it, its making was interrupted.
    fresh = not os.path.exists(os.path.join(venv, "bin", "pip"))
    if fresh:
        print(f"creating the virtual environment {venv}", flush=True)
        run(sys.executable, "-m", "venv", "--clear", venv)
    wanted = pins()
    have = installed(python)
    stale = [name for name, version in wanted.items() if have.get(name) != version]
    if stale:
        if fresh or len(stale) > len(wanted) // 2:
            print(f"installing the pinned dependencies into {venv} "
                  f"(first time: about {FIRST_INSTALL_MINUTES} minutes, most of it TensorFlow)...",
                  flush=True)
        else:
            print(f"updating {len(stale)} package(s) in {venv} to the pinned versions: "
                  + ", ".join(f"{name}=={wanted[name]}" for name in sorted(stale)), flush=True)
        started = time.monotonic()
        upgrade = [f"{name}=={wanted[name]}" for name in INSTALLERS if name in stale]
        if upgrade:
            run(python, *PIP, "install", *upgrade, quiet_unchanged=not fresh)
        if set(stale) - set(INSTALLERS):
            run(python, *PIP, "install", "-c", CONSTRAINTS, *requirements(), quiet_unchanged=not fresh)
        print(f"installed in {time.monotonic() - started:.0f} s", flush=True)
    run(python, os.path.abspath(__file__), "link")


def lock():
    """Resolves pyproject.toml's list as a clean install would, with the newest pip and
    setuptools, and writes every resulting version to constraints.txt."""
    with tempfile.TemporaryDirectory(prefix="kestrova-lock-") as scratch:
        venv = os.path.join(scratch, "venv")
        report = os.path.join(scratch, "report.json")
        run(sys.executable, "-m", "venv", venv)
        python = os.path.join(venv, "bin", "python")
        run(python, *PIP, "install", "--upgrade", *INSTALLERS)
        run(python, *PIP, "install", "--dry-run", "--ignore-installed", "--report", report,
            *requirements())
        with open(report) as f:
            resolved = {canonical(item["metadata"]["name"]): item["metadata"]["version"]
                        for item in json.load(f)["install"]}
        have = installed(python)
        for name in INSTALLERS:
            resolved.setdefault(name, have[name])
    with open(CONSTRAINTS, "w") as f:
        f.write("# Every package the install resolves, pinned; `make` installs with it.\n"
                "# Written by `make lock` from pyproject.toml's list: change pyproject.toml,\n"
                "# then run `make lock` and `make test`.\n")
        for name in sorted(resolved):
            f.write(f"{name}=={resolved[name]}\n")
    print(f"wrote {len(resolved)} pins to {os.path.relpath(CONSTRAINTS)}")


SCRIPT = """#!{python}
import sys
from {module} import {func}
sys.exit({func}())
"""


def link():
    site = sysconfig.get_paths()["purelib"]
    with open(os.path.join(site, "kestrova-source-tree.pth"), "w") as f:
        f.write(ROOT + "\n")
    bindir = os.path.dirname(sys.executable)
    for name, target in project().get("scripts", {}).items():
        module, func = target.split(":")
        path = os.path.join(bindir, name)
        with open(path, "w") as f:
            f.write(SCRIPT.format(python=sys.executable, module=module, func=func))
        os.chmod(path, 0o755)


def _interrupt(signum, frame):
    raise KeyboardInterrupt


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    # The steps run in sessions of their own: a closed terminal or a `kill` ends them through
    # this process, as Ctrl-C does.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupt)
    if command in ("install", "lock") and python_problem():
        print(python_problem(), file=sys.stderr, flush=True)
        sys.exit(2)
    try:
        if command == "requirements":
            print("\n".join(requirements()))
        elif command == "install":
            install(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, ".venv"))
        elif command == "lock":
            lock()
        elif command == "link":
            link()
        else:
            sys.exit(__doc__)
    except subprocess.CalledProcessError as e:
        sys.exit(f"{' '.join(map(str, e.cmd[:4]))}... failed with status {e.returncode}")
    except (Interrupted, KeyboardInterrupt):
        print("install interrupted: the next `make run` or `make test` finishes it", file=sys.stderr, flush=True)
        sys.exit(130)
