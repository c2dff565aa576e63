"""Framework support: the hub cache folder from a fake backend on 127.0.0.1, and GPU memory growth."""
import logging
import os

import pytest

import kestrova.resources.framework_support as framework_support
import kestrova.utils
from kestrova.resources.framework_support import TensorflowSupportAccess
from kestrova.tamsel_client import TamselError

LOGGER = "kestrova.resources.framework_support"
ENV_FAILURE = "Failed to set the tfhub environment variable."


@pytest.fixture
def env(monkeypatch):
    """TFHUB_CACHE_DIR set to a known value for the test, and restored after it."""
    monkeypatch.setenv("TFHUB_CACHE_DIR", "/before")


@pytest.fixture
def growth(monkeypatch):
    """Records calls of the utilities' memory-growth switch; `growth.error` makes it raise."""

    class Growth:
        calls = 0
        error = None

        def __call__(self):
            self.calls += 1
            if self.error:
                raise self.error

    switch = Growth()
    monkeypatch.setattr(kestrova.utils, "allow_memory_growth_on_gpus", switch)
    return switch


def logged(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]


class RaisingClient:
    def __init__(self, error):
        self.error = error

    def get_tf_hub_cache_dir(self, request_scope):
        raise self.error


def test_module_namespace_and_class_shape():
    names = [k for k in vars(framework_support) if not k.startswith("__")]
    assert names == ["logging", "os", "utils", "logger", "TensorflowSupportAccess"]
    assert framework_support.utils is kestrova.utils and framework_support.logger.name == LOGGER
    assert TensorflowSupportAccess.__bases__ == (object,) and TensorflowSupportAccess.__doc__ is None
    assert [k for k in vars(TensorflowSupportAccess) if not k.startswith("__")] == [
        "enable_tf_gpu_memory_growth", "get_tfhub_cache_directory", "set_tf_dependencies", "set_tfhub_env_var",
        "_maybe_allow_memory_growth_on_gpus"]
    access = TensorflowSupportAccess("client")
    assert vars(access) == {"_tamsel": "client", "_enable_tf_gpu_memory_growth": False}
    with pytest.raises(AttributeError):
        access.enable_tf_gpu_memory_growth = True


class TestSetTfDependencies:
    def test_default_sets_the_variable_and_leaves_gpus(self, backend, client, scope, env, growth, caplog):
        backend.hub_cache({"tf_hub_cache_dir": "/cache/hub", "other": 1})
        assert TensorflowSupportAccess(client).set_tf_dependencies(scope) is None
        assert os.environ["TFHUB_CACHE_DIR"] == "/cache/hub"
        assert growth.calls == 0 and logged(caplog) == []
        assert backend.requests[0].path == "/api/get_tf_hub_cache_dir/"

    def test_growth_already_enabled(self, backend, client, scope, env, growth, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        backend.hub_cache({"tf_hub_cache_dir": "/cache/hub"})
        growth.error = RuntimeError("Physical devices cannot be modified after being initialized")
        assert TensorflowSupportAccess(client, True).set_tf_dependencies(request_scope=scope) is None
        assert os.environ["TFHUB_CACHE_DIR"] == "/cache/hub" and growth.calls == 1
        assert logged(caplog) == [(logging.INFO, "Memory growth already enabled.")]

    def test_answer_without_the_folder(self, backend, client, scope, env, growth, caplog):
        backend.hub_cache({"folder": "/x"})
        TensorflowSupportAccess(client, enable_tf_gpu_memory_growth=True).set_tf_dependencies(scope)
        assert os.environ["TFHUB_CACHE_DIR"] == "/before" and growth.calls == 1
        (record,) = [r for r in caplog.records if r.name == LOGGER]
        assert (record.levelno, record.getMessage()) == (logging.ERROR, ENV_FAILURE)
        assert isinstance(record.exc_info[1], KeyError)

    def test_backend_failure_keeps_the_variable_and_goes_on(self, backend, client, scope, env, growth, caplog):
        backend.hub_cache({"detail": "down"}, status=503)
        TensorflowSupportAccess(client, True).set_tf_dependencies(scope)
        assert os.environ["TFHUB_CACHE_DIR"] == "/before" and growth.calls == 1
        fetch, env_failure = [r for r in caplog.records if r.name == LOGGER]
        assert fetch.levelno == logging.ERROR and isinstance(fetch.exc_info[1], TamselError)
        assert (env_failure.levelno, env_failure.getMessage()) == (logging.ERROR, ENV_FAILURE)

    def test_unset_variable_stays_unset(self, backend, client, scope, monkeypatch, growth):
        monkeypatch.delenv("TFHUB_CACHE_DIR", raising=False)
        backend.hub_cache({}, status=500)
        TensorflowSupportAccess(client).set_tfhub_env_var(scope)
        assert "TFHUB_CACHE_DIR" not in os.environ

    @pytest.mark.parametrize("value, error", [(5, TypeError), (None, TypeError), ("a\0b", ValueError)])
    def test_value_the_environment_refuses(self, backend, client, scope, env, growth, value, error):
        backend.hub_cache({"tf_hub_cache_dir": value})
        with pytest.raises(error):
            TensorflowSupportAccess(client, True).set_tf_dependencies(scope)
        assert os.environ["TFHUB_CACHE_DIR"] == "/before" and growth.calls == 0

    def test_other_growth_errors_propagate(self, backend, client, scope, env, growth):
        backend.hub_cache({"tf_hub_cache_dir": "/c"})
        growth.error = ValueError("no such device")
        with pytest.raises(ValueError):
            TensorflowSupportAccess(client, True).set_tf_dependencies(scope)
        assert os.environ["TFHUB_CACHE_DIR"] == "/c"

    def test_steps_are_reached_through_the_instance(self, scope, env):
        calls = []

        class Traced(TensorflowSupportAccess):
            def get_tfhub_cache_directory(self, request_scope):
                calls.append("fetch")
                return {"tf_hub_cache_dir": "/traced"}

            def _maybe_allow_memory_growth_on_gpus(self):
                calls.append("growth")

        Traced(None).set_tf_dependencies(scope)
        assert calls == ["fetch", "growth"] and os.environ["TFHUB_CACHE_DIR"] == "/traced"


class TestGetTfhubCacheDirectory:
    def test_answers_the_whole_answer(self, scope):
        answer = {"tf_hub_cache_dir": "/c", "more": [1]}

        class Client:
            def get_tf_hub_cache_dir(self, request_scope):
                assert request_scope is scope
                return answer

        assert TensorflowSupportAccess(Client()).get_tfhub_cache_directory(scope) is answer

    @pytest.mark.parametrize("error", [TamselError("down"), KeyboardInterrupt(), SystemExit(1)])
    def test_every_failure_is_none_and_logged(self, scope, caplog, error):
        assert TensorflowSupportAccess(RaisingClient(error)).get_tfhub_cache_directory(scope) is None
        (record,) = [r for r in caplog.records if r.name == LOGGER]
        assert record.levelno == logging.ERROR and record.exc_info[1] is error

    def test_client_missing_the_operation(self, scope, caplog):
        assert TensorflowSupportAccess(object()).get_tfhub_cache_directory(scope) is None
        assert isinstance(caplog.records[-1].exc_info[1], AttributeError)


@pytest.mark.parametrize("flag, runs", [("", False), (0, False), (None, False), ("x", True), (1, True), ([0], True)])
def test_flag_is_tested_for_truth_only(growth, flag, runs):
    access = TensorflowSupportAccess(None, flag)
    assert access.enable_tf_gpu_memory_growth is flag
    assert access._maybe_allow_memory_growth_on_gpus() is None
    assert growth.calls == int(runs)


def test_real_memory_growth_switch_runs_on_this_machine():
    # TensorFlow on a machine without GPUs: the switch finds nothing to change.
    TensorflowSupportAccess(None, True)._maybe_allow_memory_growth_on_gpus()
