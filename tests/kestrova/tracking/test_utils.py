"""The payload helpers on small real inputs."""
import importlib.metadata
import math
import os
import tomllib
import types

import numpy as np
import pytest

from kestrova.tracking import utils

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


class TestToolVersion:
    @pytest.fixture(autouse=True)
    def fresh_cache(self):
        utils.get_tool_version.cache_clear()
        yield
        utils.get_tool_version.cache_clear()

    @pytest.fixture
    def not_installed(self, monkeypatch):
        def missing(name):
            raise importlib.metadata.PackageNotFoundError(name)
        monkeypatch.setattr(importlib.metadata, "version", missing)

    def test_installed_package_metadata_comes_first(self, monkeypatch):
        monkeypatch.setattr(importlib.metadata, "version", lambda name: {"kestrova": "4.5.6"}[name])
        assert utils.get_tool_version() == "4.5.6"

    def test_source_tree_falls_back_to_its_pyproject(self, not_installed):
        with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
            declared = tomllib.load(f)["project"]["version"]
        assert utils.get_tool_version() == declared

    @pytest.mark.parametrize("pyproject", [
        None,
        '[project]\nname = "something-else"\nversion = "1.0"\n',
        '[project]\nname = "kestrova"\n',
        "not [ toml",
    ])
    def test_unknown_without_a_readable_declaration(self, not_installed, monkeypatch, tmp_path, pyproject):
        if pyproject is not None:
            (tmp_path / "pyproject.toml").write_text(pyproject)
        monkeypatch.setattr(utils, "_SOURCE_ROOT", str(tmp_path))
        assert utils.get_tool_version() == "unknown"


class TestMachine:
    def test_cpu_count_and_system(self):
        assert utils.get_cpu_count() == os.cpu_count()
        assert utils.get_system() in {"Linux", "Darwin", "Windows"}

    def test_no_gpu_here(self):
        assert utils.get_gpu_count() == 0

    @pytest.mark.parametrize("get_gpus, expected", [
        (lambda: [object(), object()], 2),
        (lambda: [], 0),
        (lambda: (_ for _ in ()).throw(ValueError("could not convert '[N/A]'")), 0),
    ])
    def test_gpu_count_through_gputil(self, monkeypatch, get_gpus, expected):
        monkeypatch.setattr(utils, "GPUtil", types.SimpleNamespace(getGPUs=get_gpus))
        assert utils.get_gpu_count() == expected


class GraphSpec:
    def __init__(self, graph):
        self._graph = graph

    def to_dict(self):
        return self._graph


LAYER = types.SimpleNamespace


class TestLayerCounts:
    GRAPH = {"1": {"Type": "IoInput"}, "2": {"Type": "DeepLearningConv"}, "3": {"Type": "DeepLearningConv"},
             "4": {"Type": "IoOutput"}}

    @pytest.mark.parametrize("graph_spec, expected", [
        (GRAPH, {"num_layers": 4, "num_layers_DeepLearningConv": 2, "num_layers_IoInput": 1,
                 "num_layers_IoOutput": 1}),
        (GraphSpec(GRAPH), {"num_layers": 4, "num_layers_DeepLearningConv": 2, "num_layers_IoInput": 1,
                            "num_layers_IoOutput": 1}),
        ([LAYER(type_="UNet"), LAYER(type_="UNet")], {"num_layers": 2, "num_layers_UNet": 2}),
        ({"x": {"Name": "no type"}}, {"num_layers": 1, "num_layers_Unknown": 1}),
        ({}, {"num_layers": 0}),
        (None, {"num_layers": 0}),
    ], ids=["dict", "spec", "layers", "untyped", "empty", "none"])
    def test_counts(self, graph_spec, expected):
        result = utils.get_layer_counts(graph_spec)
        assert result == expected
        assert list(result)[1:] == sorted(list(result)[1:])


class TestAggregateSummaries:
    @pytest.mark.parametrize("summaries, expected", [
        ({"out1": {"Global_Loss": {"training": 0.2, "validation": 0.4}},
          "out2": {"Global_Loss": {"training": 0.4, "validation": 0.8}, "Accuracy": 0.9}},
         {"num_outputs": 2, "Global_Loss_training": 0.3, "Global_Loss_validation": 0.6, "Accuracy": 0.9}),
        ([{"IoU": np.float32(0.5)}, {"IoU": 1}], {"num_outputs": 2, "IoU": 0.75}),
        # Not metrics: flags, texts, NaN and chart data.
        ([{"done": True, "name": "x", "IoU": float("nan"), "chart": [1, 2], "Loss": {"training": None}}],
         {"num_outputs": 1}),
        ({}, {"num_outputs": 0}),
        (None, {"num_outputs": 0}),
    ], ids=["end-results", "numpy", "non-metrics", "empty", "none"])
    def test_means(self, summaries, expected):
        result = utils.aggregate_summaries(summaries)
        assert list(result) == list(expected)
        assert all(math.isclose(result[k], expected[k]) for k in expected)
        assert all(type(v) in (int, float) for v in result.values())


class TestPreprocessingCounts:
    SETTINGS = {
        "datasetId": 5,
        "featureSpecs": {
            "image_path": {"iotype": "Input", "datatype": "image",
                           "preprocessing": {"resize": {"height": 8}, "normalize": {"type": "standardization"}}},
            "age": {"iotype": "input", "datatype": "numerical", "preprocessing": {"normalize": True,
                                                                                  "resize": None}},
            "mask_path": {"iotype": "target", "datatype": "mask", "preprocessing": {"resize": {"height": 8}}},
            "notes": {"iotype": "do not use", "datatype": "text", "preprocessing": {"normalize": True}},
        },
    }

    @pytest.mark.parametrize("settings, expected", [
        (SETTINGS, {"num_features": 3, "num_input_features": 2, "num_target_features": 1,
                    "num_preprocessing_normalize": 2, "num_preprocessing_resize": 2}),
        ({"featureSpecs": {"a": {"iotype": "target"}}},
         {"num_features": 1, "num_input_features": 0, "num_target_features": 1}),
        ({}, {"num_features": 0, "num_input_features": 0, "num_target_features": 0}),
        (None, {"num_features": 0, "num_input_features": 0, "num_target_features": 0}),
    ], ids=["settings", "no-preprocessing", "empty", "none"])
    def test_counts(self, settings, expected):
        result = utils.get_preprocessing_counts(settings)
        assert list(result.items()) == list(expected.items())
