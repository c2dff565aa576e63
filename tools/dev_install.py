"""Development install helpers, driven by pyproject.toml (the one place dependencies are pinned).

    python tools/dev_install.py requirements   print every pinned requirement, one a line
    python tools/dev_install.py link           make the source tree importable from the venv
                                               and write the console scripts of [project.scripts]
"""
import os
import sys
import sysconfig
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def project():
    with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
        return tomllib.load(f)["project"]


def requirements():
    meta = project()
    reqs = list(meta["dependencies"])
    for extra in meta.get("optional-dependencies", {}).values():
        reqs.extend(extra)
    return reqs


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


if __name__ == "__main__":
    command = sys.argv[1] if len(sys.argv) > 1 else ""
    if command == "requirements":
        print("\n".join(requirements()))
    elif command == "link":
        link()
    else:
        sys.exit(__doc__)
