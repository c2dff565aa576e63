"""The tracking package and what each event module binds at load."""
import datetime
import os

import pytest

import kestrova.tracking
from kestrova.tracking import (data_chosen, email_registered, fit_begun, fit_finished, fit_halted,
                               model_suggested, utils)

MODULES = {
    fit_begun: ["get_layer_counts", "get_tool_version", "send_fit_begun"],
    fit_halted: ["get_layer_counts", "aggregate_summaries", "get_tool_version", "send_fit_halted"],
    fit_finished: ["get_layer_counts", "aggregate_summaries", "get_tool_version", "send_fit_finished"],
    data_chosen: ["os", "get_tool_version", "send_data_chosen"],
    email_registered: ["datetime", "get_tool_version", "get_system", "get_cpu_count", "get_gpu_count",
                       "send_email_registered"],
    model_suggested: ["get_layer_counts", "get_preprocessing_counts", "get_tool_version",
                      "send_model_suggested"],
}


@pytest.mark.parametrize("module, names", MODULES.items(), ids=lambda v: getattr(v, "__name__", ""))
def test_module_binds_its_imports_in_order_then_its_one_function(module, names):
    assert [n for n in vars(module) if not n.startswith("__")] == names
    for name in names[:-1]:
        expected = {"os": os, "datetime": datetime}.get(name) or getattr(utils, name)
        assert getattr(module, name) is expected
    function = getattr(module, names[-1])
    assert (function.__name__, function.__qualname__, function.__module__) == (names[-1], names[-1], module.__name__)
    assert getattr(kestrova.tracking, names[-1]) is function


UTILS_NAMES = ["get_tool_version", "get_layer_counts", "aggregate_summaries", "get_preprocessing_counts",
               "get_system", "get_cpu_count", "get_gpu_count"]


@pytest.mark.parametrize("module, names", MODULES.items(), ids=lambda v: getattr(v, "__name__", ""))
def test_load_fails_without_a_payload_function(fresh_python, module, names):
    # A utils module that lacks the last name the event imports from it.
    missing = [n for n in names[:-1] if n not in ("os", "datetime")][-1]
    proc = fresh_python(f"""
        import os, sys, types
        import kestrova
        # The package without its __init__, so that only the module under test is loaded.
        package = types.ModuleType("kestrova.tracking")
        package.__path__ = [os.path.join(os.path.dirname(kestrova.__file__), "tracking")]
        sys.modules["kestrova.tracking"] = package
        fake = types.ModuleType("kestrova.tracking.utils")
        for name in {UTILS_NAMES!r}:
            if name != {missing!r}:
                setattr(fake, name, lambda *args: {{}})
        sys.modules["kestrova.tracking.utils"] = fake
        try:
            import {module.__name__}
        except ImportError as e:
            print("ImportError:", e)
        else:
            print("loaded")
        """)
    assert f"ImportError: cannot import name '{missing}' from 'kestrova.tracking.utils'" in proc.stdout
