"""What the rest of the system takes from each plug-in by name is there once the plug-in loads.

A plug-in's namespace is free to change, except for the names other code reads: Python modules'
`from plugin import name`, other plug-ins' imports, dotted paths in settings and entry points,
and the names Django looks up by convention (a URL configuration's `urlpatterns`, a management
command's `Command`). These are found in the sources, so a name dropped from a plug-in while
something still reads it fails here, by name, rather than when that reader first runs.
"""
import ast
import importlib
import os
import re
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ("kestrova", "tamsel", "static_file_server", "kshared")
# What reads plug-ins: the programs, the runner and the benchmarks (not the tests).
READERS = (*PACKAGES, "tools", "bench", "manage.py", "pyproject.toml")

CPP_IMPORT = re.compile(r'(?:ks::import_from|mod\.from)\(\s*"([\w.]+)",\s*"(\w+)"')
CPP_ATTRIBUTE = re.compile(r'import_module\(\s*"([\w.]+)"\)\.attr\(\s*"(\w+)"')
DOTTED = re.compile(r'"((?:%s)(?:\.\w+)+)[.:](\w+)"' % "|".join(PACKAGES))


def sources():
    listed = subprocess.run(["git", "ls-files", "--", *READERS], cwd=ROOT, capture_output=True, text=True,
                            check=True).stdout.split()
    return [path for path in listed if path.endswith((".py", ".cpp", ".hpp", ".toml"))]


def plugins():
    """Module name -> source path of every plug-in."""
    found = {}
    for path in subprocess.run(["git", "ls-files", "--", *(f"{p}/*.cpp" for p in PACKAGES)], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout.split():
        with open(os.path.join(ROOT, path)) as f:
            if "PYBIND11_MODULE" in f.read():
                found[path[:-len(".cpp")].replace("/", ".")] = path
    return found


def names_read():
    """Plug-in module name -> {name: [the files reading it]}."""
    modules = plugins()
    read = {name: {} for name in modules}

    def note(module, name, path):
        if module in modules and modules[module] != path:
            read[module].setdefault(name, []).append(path)

    for path in sources():
        with open(os.path.join(ROOT, path)) as f:
            text = f.read()
        if path.endswith(".py"):
            tree = ast.parse(text, path)
            bound = {}  # a name bound to a plug-in module in this file -> the module
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
                    for alias in node.names:
                        note(node.module, alias.name, path)
                        if f"{node.module}.{alias.name}" in modules:
                            bound[alias.asname or alias.name] = f"{node.module}.{alias.name}"
                elif isinstance(node, ast.Import):
                    for alias in node.names:
                        if alias.asname and alias.name in modules:
                            bound[alias.asname] = alias.name
            for node in ast.walk(tree):
                if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in bound:
                    note(bound[node.value.id], node.attr, path)
        else:
            for module, name in CPP_IMPORT.findall(text) + CPP_ATTRIBUTE.findall(text):
                note(module, name, path)
        # Dotted paths handed to Django, Celery or an installer: "package.module.name".
        for module, name in DOTTED.findall(text):
            note(module, name, path)
    for module in modules:
        if module.endswith(".urls"):
            read[module].setdefault("urlpatterns", []).append("Django's URL resolver")
        if ".management.commands." in module:
            read[module].setdefault("Command", []).append("Django's command loader")
    return read


READ = names_read()


def test_the_plugins_are_found():
    assert len(READ) >= 50
    assert READ["static_file_server.urls"]["urlpatterns"]
    assert "LoadInferenceModel" in READ["kestrova.testcore.strategies.probe_strategies"]


@pytest.mark.parametrize("module", sorted(name for name, read in READ.items() if read))
def test_every_name_read_from_a_plugin_is_bound(module):
    loaded = importlib.import_module(module)
    missing = {name: readers for name, readers in READ[module].items() if not hasattr(loaded, name)}
    assert not missing, f"{module} lacks names other code reads: {missing}"
