"""Values the usage events carry: tool version, machine facts and counts of graphs and settings.

Shapes read here:

- A layer graph is a graph spec (anything with `to_dict()`) or its dictionary form: layer id ->
  layer settings, each naming its layer type under "Type" ("DeepLearningConv", "IoInput", ...).
- Output summaries are one summary per output layer, as a mapping (layer id -> summary) or a
  sequence of summaries. A summary maps a metric name to a number or to a mapping of
  partitions to numbers, as the end results of training do:
  {"Global_Loss": {"training": 0.4, "validation": 0.5}}.
- Dataset settings are the dictionary the front-end sends; its "featureSpecs" map each column
  to {"iotype": "input" | "target" | ..., "datatype": ..., "preprocessing": {step: settings}}.
  A preprocessing step counts for a feature when its settings are truthy.

Every function answers a new flat dictionary, so the analytics service can filter on each
value directly.
"""
import functools
import math
import numbers
import os
import platform
from collections.abc import Mapping

import GPUtil

from kshared import version

_SOURCE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@functools.lru_cache(maxsize=None)
def get_tool_version():
    """The installed package's version; from a source tree that is not installed, the version
    its pyproject.toml declares; "unknown" when neither can be read."""
    return version.tool_version(_SOURCE_ROOT)


def get_system():
    """The operating system's name ("Linux", "Windows", "Darwin"), or "unknown"."""
    return platform.system() or "unknown"


def get_cpu_count():
    """Logical CPUs of the machine (0 when the system does not say)."""
    return os.cpu_count() or 0


def get_gpu_count():
    """GPUs the NVIDIA driver reports; 0 on a machine without one or without the driver."""
    try:
        return len(GPUtil.getGPUs())
    except Exception:  # a broken driver is a machine fact like any other, not an error
        return 0


def _graph_layers(graph_spec):
    if graph_spec is None:
        return []
    if hasattr(graph_spec, "to_dict"):
        graph_spec = graph_spec.to_dict()
    if isinstance(graph_spec, Mapping):
        return list(graph_spec.values())
    return list(graph_spec)


def _layer_type(layer):
    if isinstance(layer, Mapping):
        layer_type = layer.get("Type")
    else:
        layer_type = getattr(layer, "type_", None)
    return str(layer_type) if layer_type else "Unknown"


def get_layer_counts(graph_spec):
    """{"num_layers": total, "num_layers_<Type>": count, ...}, the types in name order."""
    counts = {}
    layers = _graph_layers(graph_spec)
    for layer in layers:
        layer_type = _layer_type(layer)
        counts[layer_type] = counts.get(layer_type, 0) + 1
    result = {"num_layers": len(layers)}
    for layer_type in sorted(counts):
        result[f"num_layers_{layer_type}"] = counts[layer_type]
    return result


def _number(value):
    """A finite real as float, else None (bools, texts, NaN and chart data are no metric)."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        return None
    value = float(value)
    return value if math.isfinite(value) else None


def aggregate_summaries(all_output_summaries):
    """Each metric averaged over the outputs that report it.

    {"num_outputs": n, "<metric>": mean, "<metric>_<partition>": mean, ...}, in the order the
    metrics first appear.
    """
    if all_output_summaries is None:
        summaries = []
    elif isinstance(all_output_summaries, Mapping):
        summaries = list(all_output_summaries.values())
    else:
        summaries = list(all_output_summaries)

    totals = {}  # key -> [sum, count]
    for summary in summaries:
        if not isinstance(summary, Mapping):
            continue
        for metric, value in summary.items():
            parts = value.items() if isinstance(value, Mapping) else [(None, value)]
            for partition, raw in parts:
                number = _number(raw)
                if number is None:
                    continue
                key = str(metric) if partition is None else f"{metric}_{partition}"
                entry = totals.setdefault(key, [0.0, 0])
                entry[0] += number
                entry[1] += 1

    result = {"num_outputs": len(summaries)}
    for key, (total, count) in totals.items():
        result[key] = total / count
    return result


def _feature_specs(dataset_settings_dict):
    if not isinstance(dataset_settings_dict, Mapping):
        return {}
    specs = dataset_settings_dict.get("featureSpecs")
    return specs if isinstance(specs, Mapping) else {}


def get_preprocessing_counts(dataset_settings_dict):
    """{"num_features", "num_input_features", "num_target_features",
    "num_preprocessing_<step>", ...}: columns in use and how many of them each step treats,
    the steps in name order. Columns that are neither input nor target are not counted."""
    inputs = targets = 0
    steps = {}
    for spec in _feature_specs(dataset_settings_dict).values():
        if not isinstance(spec, Mapping):
            continue
        iotype = str(spec.get("iotype") or "").lower()
        if iotype == "input":
            inputs += 1
        elif iotype == "target":
            targets += 1
        else:
            continue
        preprocessing = spec.get("preprocessing")
        if isinstance(preprocessing, Mapping):
            for step, settings in preprocessing.items():
                if settings:
                    steps[step] = steps.get(step, 0) + 1

    result = {
        "num_features": inputs + targets,
        "num_input_features": inputs,
        "num_target_features": targets,
    }
    for step in sorted(steps, key=str):
        result[f"num_preprocessing_{step}"] = steps[step]
    return result
