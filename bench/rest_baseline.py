"""What the backend's list benchmarks share: an in-memory backend, the record representations
declared in plain Python (the baseline), a list request through a view set, and timed rounds.

Imported first: it sets the backend's environment up before Django is.
"""
import gc
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

_data = tempfile.mkdtemp(prefix="bench-tamsel-")
os.environ.update(TAMSEL_DATA_DIR=_data, TAMSEL_DATABASE=":memory:", TAMSEL_SERVICE_TOKEN="bench",
                  DJANGO_SETTINGS_MODULE="tamsel.settings", TAMSEL_LOG_LEVEL="ERROR")

import django  # noqa: E402

django.setup()

from rest_framework import serializers  # noqa: E402
from rest_framework.test import APIRequestFactory  # noqa: E402

from tamsel.api.models import Dataset, Model, Notebook, Project  # noqa: E402


# -- the same representations, declared in Python ------------------------------------------------

class NotebookSerializer(serializers.ModelSerializer):
    project = serializers.PrimaryKeyRelatedField(queryset=Project.available_objects.all())
    location = serializers.SerializerMethodField()

    class Meta:
        model = Notebook
        fields = ["notebook_id", "project", "name", "created", "updated", "location"]

    def get_location(self, obj):
        return obj.filelink.resource_locator if obj.filelink is not None else None


class ProjectSerializer(serializers.ModelSerializer):
    models = serializers.PrimaryKeyRelatedField(read_only=True, many=True)
    notebooks = NotebookSerializer(read_only=True, many=True)

    class Meta:
        model = Project
        fields = ["project_id", "name", "default_directory", "created", "updated", "is_removed", "models",
                  "notebooks", "owner"]


class ModelSerializer(serializers.ModelSerializer):
    project = serializers.PrimaryKeyRelatedField(queryset=Project.available_objects.all())
    datasets = serializers.PrimaryKeyRelatedField(queryset=Dataset.available_objects.all(), required=False,
                                                  many=True)

    class Meta:
        model = Model
        fields = ["model_id", "project", "name", "created", "updated", "is_removed", "saved_by", "location",
                  "saved_version_location", "datasets"]


def lister(viewset, path):
    """A function that lists `path` through the view set's list action and renders the answer."""
    view = viewset.as_view({"get": "list"})
    factory = APIRequestFactory()

    def run():
        response = view(factory.get(path, HTTP_X_TAMSEL_TOKEN="bench"))
        response.render()
        return response

    return run


def timed_rounds(runs, rounds):
    """{name: best seconds} of `rounds` rounds, each running every function once, alternating
    which goes first."""
    times = {name: [] for name in runs}
    for r in range(rounds):
        order = list(runs) if r % 2 == 0 else list(reversed(runs))
        for name in order:
            # As timeit does: the collector's pauses fall wherever allocation counts lead them,
            # which would favour whichever list happens to run between two collections.
            gc.collect()
            gc.disable()
            started = time.perf_counter()
            runs[name]()
            times[name].append(time.perf_counter() - started)
            gc.enable()
    return {name: min(values) for name, values in times.items()}
