"""What a plug-in binds when it loads, and what its load requires.

Every plug-in makes a documented list of imports at load, in a documented order, also of names
nothing in it uses, and binds each one in its namespace; each of them is a requirement of
loading it, so a dependency that cannot be imported fails the load. `LISTED` holds, per
plug-in, those imports as the import statements they amount to, and the one binding that
`test_a_failed_import_fails_the_load` makes fail. Both checks run in fresh interpreters: a
plug-in binds values of other modules when it first loads, and this process changes some of
those while its tests run.

Besides, what the rest of the system takes from a plug-in by name (Python modules'
`from plugin import name`, other plug-ins' imports, dotted paths in settings and entry points,
the names Django looks up by convention) is found in the sources, so that a name dropped while
something still reads it fails here, by name, rather than when that reader first runs.
"""
import ast
import importlib
import json
import os
import re
import subprocess
import sys

import pytest

import served

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGES = ("kestrova", "tamsel", "static_file_server", "kshared")

_BLUEPRINT = (
    "from kestrova.graph.builder import GraphSpecBuilder; from kestrova.data.base import FeatureSpec, DataLoader; ")
_PIPELINE = "import tensorflow as tf; from kestrova.data.pipelines.base import PipelineBuilder, BasePipeline"
_SISO = "from kestrova.automation.modelrecommender.siso_models import SISOModelBlueprint"
_TRACKING = "from kestrova.tracking.utils import "
_SPECS = "".join(f"; from kestrova.layers.{package}.spec import {name}" for package, name in [
    ("deeplearningfc", "DeepLearningFcSpec"), ("deeplearningconv", "DeepLearningConvSpec"),
    ("deeplearningrecurrent", "DeepLearningRecurrentSpec"), ("processonehot", "ProcessOneHotSpec"),
    ("processreshape", "ProcessReshapeSpec"), ("processrescale", "ProcessRescaleSpec"),
    ("processgrayscale", "ProcessGrayscaleSpec"), ("mathargmax", "MathArgmaxSpec"), ("mathsoftmax", "MathSoftmaxSpec"),
    ("mathmerge", "MathMergeSpec"), ("layercustom", "LayerCustomSpec"), ("pretrainedvgg16", "PreTrainedVGG16Spec"),
    ("pretrainedresnet50", "PreTrainedResNet50Spec"), ("pretrainedinceptionv3", "PreTrainedInceptionV3Spec"),
    ("pretrainedmobilenetv2", "PreTrainedMobileNetV2Spec"), ("iooutput", "OutputLayerSpec"),
    ("ioinput", "InputLayerSpec"), ("unet", "UNetSpec"), ("layertfmodel", "LayerTfModelSpec"),
    ("layerboxdetectionmodel", "LayerBoxDetectionModelSpec")])

# Plug-in -> (its imports at load, in order; the bound name whose import is made to fail).
# Imports made inside functions at call time are no part of a load, and are not listed.
LISTED = {
    "kestrova.automation.modelrecommender.decoders.mask": (
        _BLUEPRINT + "from kestrova.automation.modelrecommender.decoders import DecoderBlueprint; import numpy as np",
        "np"),
    "kestrova.automation.modelrecommender.decoders.numerical": (
        _BLUEPRINT + "from kestrova.automation.modelrecommender.decoders import DecoderBlueprint", "DataLoader"),
    "kestrova.automation.modelrecommender.encoders.categorical": (
        _BLUEPRINT + "from kestrova.automation.modelrecommender.encoders import EncoderBlueprint", "FeatureSpec"),
    "kestrova.automation.modelrecommender.encoders.image": (
        _BLUEPRINT + "from kestrova.automation.modelrecommender.encoders import EncoderBlueprint", "GraphSpecBuilder"),
    "kestrova.automation.modelrecommender.siso_models.boxdetection": (
        _BLUEPRINT + _SISO + "; import numpy as np", "np"),
    "kestrova.automation.modelrecommender.siso_models.segmentation": (
        _BLUEPRINT + _SISO + "; import numpy as np", "np"),
    "kestrova.boot_setup": (
        "import os; import logging; import sentry_sdk; from sentry_sdk import utils; import kestrova.utils as utils",
        "logging"),
    "kestrova.caching.slim_cache": ("import logging; from kestrova.caching.base import BaseCache", "BaseCache"),
    "kestrova.coreServer": (
        "import os; import sys; import logging; import argparse; from waitress import serve; "
        "import kestrova.utils as utils; from kestrova.caching.utils import get_preview_cache", "serve"),
    "kestrova.data.pipelines.binary": (_PIPELINE, "tf"),
    "kestrova.data.pipelines.image.postprocessing": (
        "import tensorflow as tf; import numpy as np; from kestrova.data.pipelines.base import BasePipeline; "
        "import matplotlib.pyplot as plt", "plt"),
    "kestrova.data.pipelines.text": (_PIPELINE, "PipelineBuilder"),
    "kestrova.dataset_gateway": (
        "import os; import logging; import pandas as pd; from kestrova.data.base import DataLoader; "
        "from kestrova.data.settings import DatasetSettings; from kestrova.data.type_inference import TypeInferrer; "
        "from kestrova.utils import KernelError; import kestrova.tracking as tracking; import kestrova.utils as utils; "
        "import kestrova.data.utils as data_utils", "data_utils"),
    "kestrova.graph.splitter": ("import networkx as nx; import uuid", "nx"),
    "kestrova.hardware": ("import time; import threading; import psutil; import GPUtil; import math", "GPUtil"),
    "kestrova.infer_gateway": ("import os; import sys; import logging", "sys"),
    "kestrova.layers.definitions": ("from collections import namedtuple" + _SPECS, "MathArgmaxSpec"),
    "kestrova.layers.legacy": ("import tensorflow as tf; import pickle", "tf"),
    "kestrova.layers.pretrainedvgg16.spec": (
        "from typing import Tuple, Dict, Any, Union, List; import tensorflow as tf; "
        "from kestrova.layers.specbase import LayerSpec, InnerLayerSpec", "tf"),
    "kestrova.layers.processgrayscale.stats": (
        "import numpy as np; from kestrova.createDataObject import createDataObject; "
        "from kestrova.stats.base import PreviewStats, TrainingStats", "PreviewStats"),
    "kestrova.lwcore.results": ("", None),
    "kestrova.prep_gateway": (
        "import os; import logging; import pandas as pd; import kestrova.settings as settings; "
        "from kestrova.data.base import DataLoader; from kestrova.data.settings import DatasetSettings; "
        "from kestrova.utils import KernelError; import kestrova.data.utils as data_utils; "
        "import kestrova.utils as utils; from kestrova.data.resolvers import DataFrameResolver", "settings"),
    "kestrova.request_scope": ("", None),
    "kestrova.resources.datasets": (
        "import os; import requests; import logging; from io import StringIO; import pandas as pd", "requests"),
    "kestrova.resources.framework_support": ("import logging; import os; import kestrova.utils as utils", "utils"),
    "kestrova.resources.model_bundles": ("import os; import json; import logging; from zipfile import ZipFile",
                                         "ZipFile"),
    "kestrova.resources.models": (
        "import os; import logging; from kestrova.trainer.model import TrainingModel; "
        "from kestrova.graph.spec import GraphSpec; from kestrova.script import ScriptFactory", "ScriptFactory"),
    "kestrova.resources.prep_results": ("", None),
    "kestrova.stats.global_": (
        "import numpy as np; from kestrova.createDataObject import create_data_object; "
        "from kestrova.stats.base import TrainingStats, TrainingStatsTracker; "
        "from kestrova.stats.loss import LossStatsTracker", "np"),
    "kestrova.testcore.strategies.factory": (
        "from kestrova.utils import KernelError; "
        "from kestrova.testcore.strategies.probe_strategies import LoadInferenceModel; "
        "from kestrova.testcore.strategies.teststrategies import ConfusionMatrix, MetricsTable, OutputVisualization, "
        "ShapValues; from kestrova.testcore.strategies.resultsstrategies import ProcessConfusionMatrix, "
        "ProcessMetricsTable, ProcessOutputsVisualization, ProcessShapValues", "ShapValues"),
    "kestrova.testcore.strategies.probe_strategies": (
        "import tensorflow as tf; import numpy as np; import os; from abc import ABC, abstractmethod; "
        "from kestrova.trainer.model import TrainingModel; from kestrova.resources.models import ModelAccess; "
        "from kestrova.resources.epochs import EpochsAccess; from kestrova import utils", "ModelAccess"),
    "kestrova.tracking.data_chosen": ("import os; " + _TRACKING + "get_tool_version", "os"),
    "kestrova.tracking.email_registered": (
        "import datetime; " + _TRACKING + "get_tool_version, get_system, get_cpu_count, get_gpu_count", "datetime"),
    "kestrova.tracking.fit_begun": (_TRACKING + "get_layer_counts, get_tool_version", "get_layer_counts"),
    "kestrova.tracking.fit_finished": (_TRACKING + "get_layer_counts, aggregate_summaries, get_tool_version",
                                       "aggregate_summaries"),
    "kestrova.tracking.fit_halted": (_TRACKING + "get_layer_counts, aggregate_summaries, get_tool_version",
                                     "aggregate_summaries"),
    "kestrova.tracking.model_suggested": (
        _TRACKING + "get_layer_counts, get_preprocessing_counts, get_tool_version", "get_preprocessing_counts"),
    "kestrova.trainer.losses": ("import tensorflow as tf; import tensorflow.keras.backend as K", "K"),
    "static_file_server.site_starter": ("import os; import time; import sys", "sys"),
    "static_file_server.urls": (
        "from django.urls import path, re_path; from django.views.generic import TemplateView; "
        "from django_http_exceptions import HTTPExceptions; from rest_framework.decorators import api_view; "
        "from django.http import HttpResponse; from rest_framework.response import Response; "
        "from static_file_server.settings import IS_CONTAINERIZED; import os; "
        "from static_file_server.views import kernel_version, tamsel_version, tamsel_url, kernel_url, "
        "rendering_kernel_url, keycloak_url, is_enterprise, TokenView", "HTTPExceptions"),
    "tamsel.api.app": (
        "import os; import requests; import json; from tamsel import __version__ as current_version_str; "
        "from packaging.version import parse as parse_version; from tamsel.settings import IS_CONTAINERIZED", "os"),
    "tamsel.api.management.commands.dev_queue_worker": (
        "import shlex; import subprocess; from django.core.management.base import BaseCommand; "
        "from django.utils import autoreload", "shlex"),
    "tamsel.api.models.notebook": (
        "from django.db import models as dj_models; from model_utils.models import SoftDeletableModel; "
        "from tamsel.api.models import Project, FileLink", "FileLink"),
    "tamsel.api.models.project": (
        "from django.db import models as dj_models; from django.db.models.signals import pre_save, post_save; "
        "from django.dispatch import receiver; from model_utils.models import SoftDeletableModel; import os; "
        "from pathlib import Path; from tamsel.settings import IS_CONTAINERIZED, file_upload_dir, "
        "DEFAULT_PROJECT_NAME, DEFAULT_PROJECT_DIR; from tamsel.api.tasks import delete_path_async", "Path"),
    "tamsel.api.serializers": (
        "from rest_framework import serializers; from tamsel.api.models import Project, Model, Notebook, FileLink, "
        "Dataset", "Dataset"),
    "tamsel.api.services": ("import requests; from tamsel import settings", "requests"),
    "tamsel.api.tasks": (
        "import os; import shutil; from celery import Celery; from tamsel.tasks import run_async; "
        "from tamsel.settings import file_upload_dir, IS_CONTAINERIZED; "
        "from tamsel.tasks.celery import work_in_celery; import logging", "shutil"),
    "tamsel.api.views.issues": (
        "from django.http import HttpResponse; from rest_framework import viewsets; import json; "
        "from tamsel.api.services import GitHubService", "json"),
    "tamsel.files.interfaces.issue_filer": ("import requests; from github import Github; from tamsel import settings",
                                            "requests"),
    "tamsel.files.interfaces.repo_import": (
        "import requests; from github import Github; from tamsel.files.exceptions import UserError", "Github"),
    "tamsel.files.models.model_folder": ("import os", "os"),
    "tamsel.files.paths": (
        "import os; from pathlib import Path; from tamsel.settings import IS_CONTAINERIZED, file_upload_dir", "Path"),
    "tamsel.files.utils.procs": (
        "from multiprocessing import Queue, Process; from six import reraise; from tblib import pickling_support; "
        "import pickle; import sys", "sys"),
    "tamsel.files.views.folder_view": (
        "from django_http_exceptions import HTTPExceptions; from rest_framework.decorators import api_view; "
        "from rest_framework.response import Response; from rest_framework.views import APIView; "
        "from shutil import rmtree; import os; from tamsel.files.utils.file_choosing import open_directory_dialog; "
        "import tamsel.files.views.util; "
        "from tamsel.files.views.util import get_optional_param, make_path_response, json_response; "
        "from tamsel.settings import IS_CONTAINERIZED", "rmtree"),
    "tamsel.files.views.intake_view": (
        "from rest_framework.decorators import api_view; from tamsel.api.models import Dataset, Project; "
        "from tamsel.files.views.util import json_response, get_project_from_request", "Dataset"),
    "tamsel.middleware": ("from tamsel import settings; from django.http import HttpResponseBadRequest",
                          "HttpResponseBadRequest"),
    "tamsel.mixpanel_proxy.apps": (
        "from django.apps import AppConfig; from django.conf import settings; from requests import get", "get"),
    "tamsel.mixpanel_proxy.views": (
        "from django.shortcuts import render; from django.http import HttpResponse; "
        "from rest_framework.decorators import api_view; from requests import get; "
        "from tamsel.mixpanel_proxy.apps import external_ip; "
        "from tamsel.mixpanel_proxy.utils import parse_b64_to_dict; "
        "from tamsel.mixpanel_proxy.utils import url_encode_mixpanel_style_params; "
        "from tamsel.mixpanel_proxy.utils import parse_queryDict_to_dict; import json; "
        "from urllib.parse import parse_qs; import logging", "render"),
    "tamsel.utils.collections": ("", None),
}

# Native modules of the system's own that no other program loads by a documented contract: the
# shared package's text writer and the backend's list builder.
UNLISTED = {"kshared.jsontext", "tamsel.api.listing"}

# Plug-ins that the backend's start-up (django.setup()) loads, itself or through another of them:
# a refusal of one of their imports fails the start-up, so each is tried in an interpreter of its own.
LOADED_AT_SETUP = ("tamsel.api.models.project", "tamsel.api.tasks", "tamsel.api.models.notebook",
                   "tamsel.mixpanel_proxy.apps")


def bindings(statements):
    """[(bound name, dotted module, attribute taken from it or None, alias given)] in order."""
    found = []
    for node in ast.parse(statements).body:
        if isinstance(node, ast.Import):
            for alias in node.names:
                found.append((alias.asname or alias.name.split(".")[0], alias.name, None, bool(alias.asname)))
        else:
            assert isinstance(node, ast.ImportFrom), statements
            for alias in node.names:
                found.append((alias.asname or alias.name, node.module, alias.name, True))
    return found


# A fresh interpreter loads every plug-in and tells, per plug-in, where its bindings depart from
# the list: a listed name unbound or out of order, or bound to another object than the import's.
BINDINGS_CHILD = r"""
import importlib, json, sys
import django
django.setup()

def imported(dotted, attribute, aliased):
    if attribute is None:
        return importlib.import_module(dotted if aliased else dotted.split(".")[0])
    module = importlib.import_module(dotted)
    if not hasattr(module, attribute):
        importlib.import_module(dotted + "." + attribute)
    return getattr(module, attribute)

rows, out = json.load(sys.stdin), sys.argv[1]
report = {}
for plugin, listed in rows.items():
    try:
        namespace = vars(importlib.import_module(plugin))
        expected = {}
        for name, dotted, attribute, aliased in listed:
            expected[name] = imported(dotted, attribute, aliased)  # a later binding of a name replaces it
        bound = [name for name in namespace if name in expected]
        wrong = [name for name in bound if namespace[name] is not expected[name]]
        problems = []
        if bound != list(expected):
            problems.append(f"binds {bound}, listed {list(expected)}")
        if wrong:
            problems.append(f"{wrong} bound to other objects than their imports")
        report[plugin] = "; ".join(problems)
    except Exception as error:
        report[plugin] = f"does not load: {type(error).__name__}: {error}"
with open(out, "w") as f:
    json.dump(report, f)
"""

# A fresh interpreter loads plug-ins while one listed import of each is refused: a module made
# unimportable (None in sys.modules), or a name taken out of its module. The refusal holds only
# while the plug-in itself initialises, and only at its first load, so that what else it takes
# along (and the plug-ins that import it later) load as usual; its other dependencies are loaded
# first, so that the refusal meets nothing but the plug-in's own import. Each outcome is noted.
REFUSING_CHILD = r"""
import importlib, importlib.abc, importlib.machinery, json, sys

request = json.load(sys.stdin)
pending = {plugin: (preloads, refused) for plugin, preloads, refused in request["rows"]}
outcomes = {}
ABSENT = object()


def persist(load):
    # Calls `load` again while it fails on another plug-in's refusal: once refused, that one loads.
    while True:
        before = len(outcomes)
        try:
            return load()
        except Exception:
            if len(outcomes) == before:
                return None


def preload(dotted, attribute):
    module = importlib.import_module(dotted)
    if attribute is not None and not hasattr(module, attribute):
        importlib.import_module(dotted + "." + attribute)


class Refusal:
    def __init__(self, loader, plugin):
        self.loader, self.plugin = loader, plugin

    def create_module(self, spec):
        preloads, (dotted, attribute) = pending.pop(self.plugin)
        for module, taken in preloads:
            persist(lambda: preload(module, taken))
        hidden = [dotted] if attribute is None else [dotted + "." + attribute]
        saved = {name: sys.modules.get(name, ABSENT) for name in hidden}
        holder = None if attribute is None else importlib.import_module(dotted)
        value = ABSENT if holder is None else vars(holder).pop(attribute, ABSENT)
        for name in hidden:
            sys.modules[name] = None
        try:
            module = self.loader.create_module(spec)
        except BaseException as error:
            outcomes[self.plugin] = [type(error).__name__, isinstance(error, ImportError),
                                     getattr(error, "name", None), str(error)]
            raise
        finally:
            for name, before in saved.items():
                if before is ABSENT:
                    del sys.modules[name]
                else:
                    sys.modules[name] = before
            if value is not ABSENT:
                setattr(holder, attribute, value)
        outcomes[self.plugin] = ["loaded", False, None, ""]
        return module

    def exec_module(self, module):
        return self.loader.exec_module(module)


class RefusingFinder(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path, target=None):
        if name not in pending:
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        if spec is not None:
            spec.loader = Refusal(spec.loader, name)
        return spec


import django
if request["setup_first"]:
    django.setup()
sys.meta_path.insert(0, RefusingFinder())
if not request["setup_first"]:
    try:
        django.setup()
    except Exception:
        pass
for plugin, _, _ in request["rows"]:
    persist(lambda: importlib.import_module(plugin))
    if plugin not in outcomes:
        outcomes[plugin] = ["loaded before its turn, unrefused", False, None, ""]
with open(sys.argv[1], "w") as f:
    json.dump(outcomes, f)
"""


def child(tmp_path, script, name, stdin):
    """Runs `script` in a fresh interpreter with the backend's settings; answers what it wrote."""
    out = tmp_path / f"{name}.json"
    environment = served.clean_environment(tmp_path, DJANGO_SETTINGS_MODULE="tamsel.settings",
                                           TAMSEL_DATA_DIR=tmp_path / "data")
    return subprocess.Popen([sys.executable, "-c", script, str(out)], cwd=tmp_path, env=environment,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True), \
        json.dumps(stdin), out


def results(runs):
    """Waits for every child of `runs` and merges what they wrote."""
    merged = {}
    for proc, stdin, out in runs:
        stdout, stderr = proc.communicate(stdin, timeout=600)
        assert proc.returncode == 0, f"{stdout}\n{stderr}"
        with open(out) as f:
            merged.update(json.load(f))
    return merged


def test_every_plugin_is_listed():
    assert set(LISTED) == set(plugins()) - UNLISTED
    assert len(LISTED) == 59
    for plugin, (statements, refused) in LISTED.items():
        names = [name for name, *_ in bindings(statements)]
        assert (refused is None) == (not names) and (refused is None or refused in names), plugin


def test_every_listed_import_is_bound_in_order(tmp_path):
    rows = {plugin: bindings(statements) for plugin, (statements, _) in LISTED.items()}
    report = results([child(tmp_path, BINDINGS_CHILD, "bindings", rows)])
    assert set(report) == set(LISTED)
    assert {plugin: problem for plugin, problem in report.items() if problem} == {}


def refusal_row(plugin):
    statements, refused = LISTED[plugin]
    listed = bindings(statements)
    # The last binding of the name is the one the namespace keeps.
    # (`import a.b` binds `a`; it is `a.b` whose import is refused.)
    _, dotted, attribute, _ = [entry for entry in listed if entry[0] == refused][-1]
    preloads = [(module, taken) for _, module, taken, _ in listed if (module, taken) != (dotted, attribute)]
    return [plugin, preloads, [dotted, attribute]]


def test_a_failed_import_fails_the_load(tmp_path):
    refusing = [plugin for plugin, (_, refused) in LISTED.items() if refused is not None]
    batch = [refusal_row(plugin) for plugin in refusing if plugin not in LOADED_AT_SETUP]
    runs = [child(tmp_path, REFUSING_CHILD, "batch", {"setup_first": True, "rows": batch})]
    runs += [child(tmp_path, REFUSING_CHILD, f"setup-{n}", {"setup_first": False, "rows": [refusal_row(plugin)]})
             for n, plugin in enumerate(LOADED_AT_SETUP)]
    outcomes = results(runs)

    def expected(plugin):
        _, _, (dotted, attribute) = refusal_row(plugin)
        if attribute is None:
            return [True, dotted, f"import of {dotted} halted"]
        return [True, dotted, f"cannot import name '{attribute}' from '{dotted}'"]

    found = {plugin: [outcomes[plugin][1], outcomes[plugin][2],
                      outcomes[plugin][3][:len(expected(plugin)[2])]] for plugin in refusing}
    departures = {plugin: outcomes[plugin] for plugin in refusing if found[plugin] != expected(plugin)}
    assert departures == {}


# ---------------------------------------------------------------------------------------------
# Names other code reads.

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
