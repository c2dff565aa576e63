import os

import pytest

import kestrova.tracking
from kestrova.tracking import data_chosen


@pytest.fixture
def data_dir(tmp_path):
    folder = tmp_path / "data"
    folder.mkdir()
    return folder


@pytest.mark.parametrize("file_name, extension", [
    ("train.csv", ".csv"),
    ("archive.tar.gz", ".gz"),
    ("README", ""),
    (".hidden", ""),
])
def test_payload_of_a_chosen_file(tracker, scope, stub, data_dir, file_name, extension):
    path = data_dir / file_name
    path.write_bytes(b"x" * 37)
    stub(data_chosen, get_tool_version="9.9")

    assert data_chosen.send_data_chosen(tracker, scope, str(path), True, 12) is None

    name, sent_scope, payload = tracker.only_event()
    assert name == "data-chosen" and sent_scope is scope
    assert list(payload.items()) == [("file_size_bytes", 37), ("file_path", str(path)), ("file_ext", extension),
                                     ("is_kestrova_sourced", True), ("dataset_id", 12), ("version", "9.9")]


def test_values_pass_unchanged_and_by_keyword(tracker, scope, data_dir):
    path = data_dir / "a.csv"
    path.write_text("")
    sourced, dataset_id = object(), object()
    data_chosen.send_data_chosen(dataset_id=dataset_id, is_krova_sourced=sourced, file_path=path,
                                 request_scope=scope, tracker=tracker)
    payload = tracker.only_event()[2]
    assert payload["file_path"] is path  # a path object is not turned into text
    assert payload["is_kestrova_sourced"] is sourced and payload["dataset_id"] is dataset_id
    assert payload["file_size_bytes"] == 0
    assert payload["version"] == kestrova.tracking.utils.get_tool_version()


def test_a_missing_file_raises_and_emits_nothing(tracker, scope, stub, data_dir):
    calls = stub(data_chosen, get_tool_version="1")
    with pytest.raises(FileNotFoundError):
        data_chosen.send_data_chosen(tracker, scope, str(data_dir / "gone.csv"), False, 1)
    assert tracker.calls == [] and calls == []


def test_os_is_looked_up_when_called(tracker, scope, stub, monkeypatch):
    seen = []

    class Path:
        def splitext(self, p):
            seen.append("splitext")
            return ("root", ".ext")

        def getsize(self, p):
            seen.append("getsize")
            return 5

    class FakeOs:
        path = Path()

    stub(data_chosen, get_tool_version="1")
    monkeypatch.setattr(data_chosen, "os", FakeOs())
    data_chosen.send_data_chosen(tracker, scope, "nowhere/x.ext", None, None)
    assert seen == ["splitext", "getsize"]  # the extension is taken before the size
    assert tracker.only_event()[2]["file_size_bytes"] == 5


def test_the_package_offers_the_event(tracker, scope, data_dir):
    path = data_dir / "b.txt"
    path.write_text("12")
    kestrova.tracking.send_data_chosen(tracker, scope, os.fspath(path), False, 3)
    assert tracker.only_event()[2]["file_size_bytes"] == 2
