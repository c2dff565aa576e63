"""The version of the one package the three programs ship in."""
import importlib.metadata
import os
import tomllib

PACKAGE_NAME = "kestrova"
UNKNOWN_VERSION = "unknown"

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def tool_version(source_root=_SOURCE_ROOT):
    """The installed package's version; from a source tree that is not installed, the version
    its pyproject.toml declares; "unknown" when neither can be read. Read afresh at every call:
    callers keep it."""
    try:
        return importlib.metadata.version(PACKAGE_NAME)
    except importlib.metadata.PackageNotFoundError:
        pass
    try:
        with open(os.path.join(source_root, "pyproject.toml"), "rb") as f:
            project = tomllib.load(f).get("project", {})
    except (OSError, tomllib.TOMLDecodeError):
        return UNKNOWN_VERSION
    if project.get("name") != PACKAGE_NAME or not project.get("version"):
        return UNKNOWN_VERSION
    return str(project["version"])
