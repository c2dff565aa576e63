"""Model archives: the exact file format, round trips, read failures and crash-safe writes."""
import itertools
import json
import logging
import os
import stat
import zipfile
from collections.abc import Mapping

import hostile
import pytest

import kestrova.resources.model_bundles as model_bundles
from kestrova.resources.model_bundles import ModelBundlesAccess

LOGGER = "kestrova.resources.model_bundles"

EMPTY_DOCUMENT = (
    '{\n'
    '    "datasetSettings": null,\n'
    '    "graphSettings": null,\n'
    '    "trainingSettings": null,\n'
    '    "frontendSettings": null\n'
    '}'
)


@pytest.fixture
def bundles():
    return ModelBundlesAccess()


@pytest.fixture
def extras(tmp_path):
    """Two model files: weights (bytes) and a checkpoint index."""
    folder = tmp_path / "model"
    folder.mkdir()
    weights = folder / "weights.h5"
    weights.write_bytes(bytes(range(256)) * 40)
    index = folder / "checkpoint"
    index.write_text("model_checkpoint_path: \"ck-3\"\n")
    return {"weights": str(weights), "index": str(index)}


def infos(path):
    with zipfile.ZipFile(path) as archive:
        return archive.infolist()


def member(path, name):
    with zipfile.ZipFile(path) as archive:
        return archive.read(name)


def info_messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def folder_listing(folder):
    return sorted(os.listdir(folder))


def test_module_namespace_and_class_shape():
    names = [k for k in vars(model_bundles) if not k.startswith("__")]
    assert names == ["os", "json", "logging", "ZipFile", "logger", "ModelBundlesAccess"]
    assert model_bundles.ZipFile is zipfile.ZipFile and model_bundles.logger.name == LOGGER
    assert ModelBundlesAccess.__bases__ == (object,) and ModelBundlesAccess.__doc__ is None
    assert [k for k in vars(ModelBundlesAccess) if not k.startswith("__")] == ["write", "read"]
    assert vars(ModelBundlesAccess()) == {}
    with pytest.raises(TypeError):
        ModelBundlesAccess(1)


class TestFormat:
    def test_only_a_path(self, bundles, tmp_path, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        path = str(tmp_path / "m.zip")
        assert bundles.write(path) == path
        (info,) = infos(path)
        assert info.filename == "model.json" and info.compress_type == zipfile.ZIP_STORED
        assert member(path, "model.json") == EMPTY_DOCUMENT.encode()
        assert bundles.read(path) == (None, None, None, None)
        assert info_messages(caplog) == [f"Successfully wrote model to '{path}'",
                                         f"Successfully read model from '{path}'"]

    def test_members_in_order_and_stored(self, bundles, tmp_path, extras):
        path = str(tmp_path / "m.zip")
        # The mapping's order decides: the index first, under its base name; the weights renamed.
        bundles.write(path, extra_paths={extras["index"]: None, extras["weights"]: "variables/w.h5"})
        listed = infos(path)
        assert [i.filename for i in listed] == ["model.json", "checkpoint", "variables/w.h5"]
        assert {i.compress_type for i in listed} == {zipfile.ZIP_STORED}
        with open(extras["weights"], "rb") as f:
            assert member(path, "variables/w.h5") == f.read()

    def test_document_text(self, bundles, tmp_path):
        path = str(tmp_path / "m.zip")
        bundles.write(path, frontend_settings={"b": [1, 2.5]}, training_settings={"epochs": 3, "ü": "Ω"},
                      graph_spec={"1": {"type": "IoInput"}}, dataset_settings=True)
        text = member(path, "model.json").decode("ascii")
        assert text == (
            '{\n'
            '    "datasetSettings": true,\n'
            '    "graphSettings": {\n'
            '        "1": {\n'
            '            "type": "IoInput"\n'
            '        }\n'
            '    },\n'
            '    "trainingSettings": {\n'
            '        "epochs": 3,\n'
            '        "\\u00fc": "\\u03a9"\n'
            '    },\n'
            '    "frontendSettings": {\n'
            '        "b": [\n'
            '            1,\n'
            '            2.5\n'
            '        ]\n'
            '    }\n'
            '}'
        )

    def test_backslash_paths(self, bundles, tmp_path, monkeypatch, caplog):
        caplog.set_level(logging.INFO, LOGGER)
        (tmp_path / "out").mkdir()
        monkeypatch.chdir(tmp_path)
        assert bundles.write("out\\m.zip", graph_spec={"a": {}}) == "out/m.zip"
        assert os.listdir(tmp_path / "out") == ["m.zip"]
        assert bundles.read(location="out\\m.zip")[1] == {"a": {}}
        assert info_messages(caplog) == ["Successfully wrote model to 'out/m.zip'",
                                         "Successfully read model from 'out/m.zip'"]

    def test_permissions_are_those_of_a_new_file(self, bundles, tmp_path):
        plain = tmp_path / "plain"
        plain.write_bytes(b"")
        bundles.write(str(tmp_path / "m.zip"))
        assert stat.S_IMODE(os.stat(tmp_path / "m.zip").st_mode) == stat.S_IMODE(os.stat(plain).st_mode)


class TestReplacing:
    """Writing over an archive changes its content, as writing to the path would, and nothing else."""

    @pytest.mark.parametrize("mode", [0o600, 0o640, 0o755])
    def test_the_old_archives_permissions_stay(self, bundles, tmp_path, mode):
        path = tmp_path / "m.zip"
        bundles.write(str(path), graph_spec={"old": 1})
        os.chmod(path, mode)
        bundles.write(str(path), graph_spec={"new": 1})
        assert stat.S_IMODE(os.stat(path).st_mode) == mode
        assert bundles.read(str(path))[1] == {"new": 1}

    def test_a_symbolic_link_is_written_through(self, bundles, tmp_path):
        (tmp_path / "store").mkdir()
        (tmp_path / "links").mkdir()
        real, link = tmp_path / "store" / "m.zip", tmp_path / "links" / "m.zip"
        bundles.write(str(real), graph_spec={"old": 1})
        link.symlink_to(real)
        bundles.write(str(link), graph_spec={"new": 1})
        assert link.is_symlink() and os.readlink(link) == str(real)
        assert bundles.read(str(real))[1] == {"new": 1}
        assert folder_listing(tmp_path / "links") == ["m.zip"] and folder_listing(tmp_path / "store") == ["m.zip"]

    def test_every_hard_link_sees_the_new_archive(self, bundles, tmp_path):
        path, other = tmp_path / "m.zip", tmp_path / "copy.zip"
        bundles.write(str(path), graph_spec={"old": 1})
        os.link(path, other)
        bundles.write(str(path), graph_spec={"new": 1})
        assert os.path.samefile(path, other) and bundles.read(str(other))[1] == {"new": 1}
        assert folder_listing(tmp_path) == ["copy.zip", "m.zip"]

    @pytest.mark.parametrize("case", ["rename refused", "missing folder", "folder refuses new files"])
    def test_errors_name_the_archive(self, bundles, tmp_path, monkeypatch, case):
        path = tmp_path / "m.zip"
        if case == "rename refused":
            path.mkdir()
        elif case == "missing folder":
            path = tmp_path / "gone" / "m.zip"
        else:
            refuse_new_files(monkeypatch, tmp_path)
        with pytest.raises(OSError) as info:
            bundles.write(str(path))
        assert info.value.filename == str(path) and ".tmp" not in str(info.value)
        assert str(path) in str(info.value)

    def test_a_folder_that_takes_no_new_file_gets_the_archive_written_in_place(self, bundles, tmp_path, monkeypatch):
        path = tmp_path / "m.zip"
        bundles.write(str(path), graph_spec={"old": 1})
        refuse_new_files(monkeypatch, tmp_path)
        bundles.write(str(path), graph_spec={"new": 1})
        assert bundles.read(str(path))[1] == {"new": 1} and folder_listing(tmp_path) == ["m.zip"]


def refuse_new_files(monkeypatch, folder):
    """`folder` takes no new file (the tests run with rights that no folder mode would refuse)."""
    real_open = os.open

    def open_(path, flags, *args, **kwargs):
        if flags & os.O_CREAT and os.path.dirname(os.fspath(path)) == str(folder):
            raise PermissionError(13, "Permission denied", path)
        return real_open(path, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", open_)


class OneItem(Mapping):
    """A mapping whose items are whatever it is given."""

    def __init__(self, item):
        self.item = item

    def __getitem__(self, key):
        return None

    def __len__(self):
        return 1

    def __iter__(self):
        return iter([None])

    def items(self):
        return [self.item]


@pytest.mark.parametrize("item", [7, None, "abc", "a", (1, 2, 3), [1], iter(["x"]), itertools.count()],
                         ids=["int", "None", "long text", "short text", "triple", "single", "short iterator", "endless"])
def test_extra_items_unpack_as_in_python(bundles, tmp_path, item):
    def python_unpacking():
        for path, name in OneItem(item).items():
            pass

    with pytest.raises(Exception) as expected:
        python_unpacking()
    if isinstance(item, type(iter([]))):
        item = iter(["x"])  # the first attempt used it up
    with pytest.raises(type(expected.value)) as info:
        bundles.write(str(tmp_path / "m.zip"), extra_paths=OneItem(item))
    assert str(info.value) == str(expected.value)


class TestRoundTrip:
    @pytest.mark.parametrize("values, expected", [
        (({"id": 7}, {"1": {"t": "x"}}, {"lr": 0.001}, {"ui": [True, None]}), None),
        (("ünïcödé ✓", 0, -1.5, ""), None),
        (((1, 2), {1: "int key"}, [], {}), ([1, 2], {"1": "int key"}, [], {})),
    ])
    def test_values_come_back(self, bundles, tmp_path, values, expected):
        path = str(tmp_path / "m.zip")
        bundles.write(path, *values)
        assert bundles.read(path) == (expected or values)

    @pytest.mark.parametrize("name", ["m" * 251 + ".zip", "😀" * 60 + ".zip"], ids=["255 bytes", "244 bytes"])
    def test_names_up_to_the_file_system_limit(self, bundles, tmp_path, name):
        path = str(tmp_path / name)
        assert bundles.write(path, graph_spec={"g": 1}) == path
        assert bundles.read(path)[1] == {"g": 1} and folder_listing(tmp_path) == [name]

    def test_write_replaces_an_existing_archive(self, bundles, tmp_path, extras):
        path = str(tmp_path / "m.zip")
        bundles.write(path, graph_spec={"old": {}}, extra_paths={extras["weights"]: None})
        bundles.write(path, graph_spec={"new": {}})
        assert [i.filename for i in infos(path)] == ["model.json"]
        assert bundles.read(path)[1] == {"new": {}}
        assert folder_listing(tmp_path) == ["m.zip", "model"]

    def test_read_ignores_other_members_and_keys(self, bundles, tmp_path):
        path = str(tmp_path / "m.zip")
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
            archive.writestr("notes.txt", "x")
            archive.writestr("model.json", json.dumps({"frontendSettings": 4, "extra": 1, "trainingSettings": 3,
                                                       "graphSettings": 2, "datasetSettings": 1}))
        assert bundles.read(path) == (1, 2, 3, 4)


class TestReadFailures:
    @pytest.mark.parametrize("make, error, args", [
        (None, FileNotFoundError, None),
        (lambda p: p.write_bytes(b"not a zip"), zipfile.BadZipFile, None),
        (lambda p: _zip(p, "other.json", b"{}"), KeyError, ("There is no item named 'model.json' in the archive",)),
        (lambda p: _zip(p, "model.json", b"\xff\xfe{}"), UnicodeDecodeError, None),
        (lambda p: _zip(p, "model.json", b"{not json"), json.JSONDecodeError, None),
        (lambda p: _zip(p, "model.json", b"[1, 2]"), TypeError, None),
        (lambda p: _zip(p, "model.json", b'{"datasetSettings": 1, "graphSettings": 2, "trainingSettings": 3}'),
         KeyError, ("frontendSettings",)),
    ])
    def test_errors_propagate_unlogged(self, bundles, tmp_path, caplog, make, error, args):
        caplog.set_level(logging.DEBUG, LOGGER)
        path = tmp_path / "m.zip"
        if make:
            make(path)
        with pytest.raises(error) as info:
            bundles.read(str(path))
        if args:
            assert info.value.args == args
        assert info_messages(caplog) == []

    def test_archive_is_closed_after_a_failure(self, bundles, tmp_path, monkeypatch):
        opened = []

        class TracedZipFile(zipfile.ZipFile):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                opened.append(self)

        monkeypatch.setattr(model_bundles, "ZipFile", TracedZipFile)
        path = tmp_path / "m.zip"
        _zip(path, "model.json", b'{"datasetSettings": 1}')
        with pytest.raises(KeyError):
            bundles.read(str(path))
        assert len(opened) == 1 and opened[0].fp is None


def _zip(path, name, data):
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr(name, data)


class FailingItems(Mapping):
    """A mapping whose iteration fails after its first item, with the error given."""

    def __init__(self, first, error):
        self._first = first
        self._error = error

    def __getitem__(self, key):
        return None

    def __len__(self):
        return 2

    def __iter__(self):
        yield self._first
        raise self._error


class TestWriteFailures:
    @pytest.fixture
    def old_archive(self, bundles, tmp_path, extras):
        path = str(tmp_path / "m.zip")
        bundles.write(path, graph_spec={"old": {}}, extra_paths={extras["weights"]: None})
        with open(path, "rb") as f:
            return path, f.read()

    @pytest.mark.parametrize("failure, error", [
        ("missing extra file", FileNotFoundError),
        ("value JSON cannot carry", TypeError),
        ("extra_paths not a mapping", AttributeError),
        ("interrupt halfway", KeyboardInterrupt),
        ("disk full halfway", OSError),
    ])
    def test_old_archive_survives(self, bundles, tmp_path, extras, old_archive, caplog, monkeypatch, failure, error):
        path, old_bytes = old_archive
        before = folder_listing(tmp_path)
        caplog.set_level(logging.INFO, LOGGER)
        caplog.clear()
        kwargs = {"graph_spec": {"new": {}}, "extra_paths": {extras["index"]: None}}
        if failure == "missing extra file":
            kwargs["extra_paths"] = {extras["index"]: None, str(tmp_path / "gone.bin"): None}
        elif failure == "value JSON cannot carry":
            kwargs["training_settings"] = {"bad": {1, 2}}
        elif failure == "extra_paths not a mapping":
            kwargs["extra_paths"] = [extras["index"]]
        elif failure == "interrupt halfway":
            kwargs["extra_paths"] = FailingItems(extras["index"], KeyboardInterrupt())
        elif failure == "disk full halfway":
            real_write = zipfile.ZipFile.write

            def write_then_fail(archive, filename, arcname=None, **kw):
                real_write(archive, filename, arcname=arcname, **kw)
                raise OSError(28, "No space left on device")

            monkeypatch.setattr(zipfile.ZipFile, "write", write_then_fail)
        with pytest.raises(error):
            bundles.write(path, **kwargs)
        with open(path, "rb") as f:
            assert f.read() == old_bytes
        assert folder_listing(tmp_path) == before
        assert info_messages(caplog) == []
        assert bundles.read(path)[1] == {"old": {}}

    def test_failed_rename_leaves_no_temporary_file(self, bundles, tmp_path):
        target = tmp_path / "taken"
        target.mkdir()
        (target / "inside").write_text("kept")
        with pytest.raises(OSError):
            bundles.write(str(target))
        assert folder_listing(tmp_path) == ["taken"] and folder_listing(target) == ["inside"]

    def test_missing_folder_is_not_created(self, bundles, tmp_path, caplog):
        with pytest.raises(FileNotFoundError):
            bundles.write(str(tmp_path / "no" / "m.zip"))
        assert folder_listing(tmp_path) == [] and info_messages(caplog) == []

    def test_a_new_archive_is_not_left_half_written(self, bundles, tmp_path):
        with pytest.raises(FileNotFoundError):
            bundles.write(str(tmp_path / "m.zip"), extra_paths={str(tmp_path / "gone"): None})
        assert folder_listing(tmp_path) == []


# -- the archive is held as a `with` statement holds it (tests/hostile.py) -----------------------

class Archive:
    def __init__(self, error=None):
        self.error = error

    def read(self, name):
        if self.error:
            raise self.error
        return b'{"datasetSettings": 1, "graphSettings": 2, "trainingSettings": 3, "frontendSettings": 4}'


def held_in_python(manager):
    with manager as archive:
        return archive.read("model.json")


def outcome(run):
    try:
        run()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("error", [None, KeyError("model.json")], ids=["read", "failed read"])
@pytest.mark.parametrize("kind", hostile.MANAGERS)
def test_the_archive_is_entered_and_left_as_the_with_statement_does(bundles, monkeypatch, kind, error):
    make = hostile.MANAGERS[kind]
    expected, got = [], []
    expected_outcome = outcome(lambda: held_in_python(make(expected, Archive(error))))
    monkeypatch.setattr(model_bundles, "ZipFile", lambda path, mode: make(got, Archive(error)))
    assert outcome(lambda: bundles.read("/nowhere/m.zip")) == expected_outcome
    assert got == expected and [what for what, _ in got] == ["enter", "exit"]


@pytest.mark.parametrize("manager", [object(), type("OnlyEnter", (), {"__enter__": lambda self: self})()],
                         ids=["no protocol", "no __exit__"])
def test_what_is_no_context_manager_fails_as_in_python(bundles, monkeypatch, manager):
    monkeypatch.setattr(model_bundles, "ZipFile", lambda path, mode: manager)
    assert outcome(lambda: bundles.read("/nowhere/m.zip")) == outcome(lambda: held_in_python(manager))
