"""Dataset access: real CSV files in a temporary folder, read through a real backend client."""
import errno
import gzip
import io
import json
import logging
import os
import socket
import types
import warnings
import zipfile

import pandas as pd
import pytest

import kestrova.resources.datasets as datasets
from kestrova.data.base import DataLoader
from kestrova.data.settings import DatasetSettings
from kestrova.resources.datasets import DatasetAccess
from kestrova.tamsel_client import TamselError

LOGGER = "kestrova.resources.datasets"

CSV = (
    "img,label,mask\n"
    "img/1.png,cat,masks/1.png\n"
    "/abs/2.png,dog,/m/2.png\n"
    "./x/../3.png,cat,m3\n"
    "ünï cödé/4.png,dog,m4\n"
)


@pytest.fixture
def csv_file(tmp_path):
    folder = tmp_path / "set"
    folder.mkdir()
    path = folder / "data.csv"
    path.write_text(CSV, encoding="utf-8")
    return str(path)


@pytest.fixture
def access(client):
    return DatasetAccess(client)


def reference_dataframe(location, fix_paths_for=None):
    """What get_dataframe answers, written with pandas and os.path."""
    df = pd.read_csv(location)
    if fix_paths_for:
        directory = os.path.dirname(location)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            df[fix_paths_for] = df[fix_paths_for].applymap(lambda cell: os.path.join(directory, cell))
    return df


def opens_anywhere(monkeypatch):
    """Every location opens, as this test's own file: for tests whose pandas reads no file."""
    proxy = types.SimpleNamespace(**{name: getattr(os, name) for name in dir(os) if not name.startswith("__")})
    proxy.stat = lambda path: os.stat(__file__)
    proxy.open = lambda path, flags: os.open(__file__, flags)
    monkeypatch.setattr(datasets, "os", proxy)


def records(caplog, level=logging.ERROR):
    return [r for r in caplog.records if r.name == LOGGER and r.levelno == level]


class RaisingClient:
    def __init__(self, error):
        self.error = error

    def get_dataset(self, request_scope, dataset_id):
        raise self.error


def test_module_namespace_and_class_shape():
    names = [k for k in vars(datasets) if not k.startswith("_")]
    # The listed objects, and the error of the locations the kernel refuses to read; nothing else.
    assert names == ["os", "requests", "logging", "StringIO", "pd", "logger", "DatasetLocationError",
                     "DatasetAccess"]
    assert datasets.pd is pd and datasets.logger.name == LOGGER
    assert DatasetAccess.__bases__ == (object,) and DatasetAccess.__doc__ is None
    assert DatasetAccess.__module__ == LOGGER
    assert isinstance(vars(DatasetAccess)["parse_settings"], staticmethod)
    assert vars(DatasetAccess(None)) == {"_tamsel": None}


@pytest.mark.parametrize("module, block", [
    ("kestrova.resources.datasets", "import sys; sys.modules['requests'] = None"),
    ("kestrova.resources.datasets", "import sys; sys.modules['pandas'] = None"),
    ("kestrova.resources.framework_support", "import sys; sys.modules['kestrova.utils'] = None"),
    ("kestrova.resources.model_bundles", "import sys, types; sys.modules['zipfile'] = types.ModuleType('zipfile')"),
])
def test_a_failed_import_fails_the_load(fresh_python, module, block):
    # Every module the access modules import is required to load them, used or not.
    proc = fresh_python(f"""
        {block}
        try:
            import {module}
        except ImportError:
            print("refused")
    """)
    assert proc.stdout.strip() == "refused"


class TestRecordFields:
    def test_location_with_backslashes(self, backend, access, scope, caplog):
        backend.dataset(7, "C:\\data\\set\\data.csv")
        caplog.set_level(logging.INFO, LOGGER)
        assert access.get_location(scope, 7) == "C:/data/set/data.csv"
        assert [r.getMessage() for r in records(caplog, logging.INFO)] == ["Found dataset 7 at C:/data/set/data.csv"]

    @pytest.mark.parametrize("value, expected", [(1, True), (0, False), ("", False), ("yes", True),
                                                 (None, False), (True, True)])
    def test_is_kestrova_sourced_is_a_bool(self, backend, access, scope, value, expected):
        backend.dataset(7, "/d.csv", is_kestrova_sourced=value)
        assert access.is_kestrova_sourced(scope, 7) is expected

    def test_name(self, backend, access, scope):
        backend.dataset(7, "/d.csv", name="Cells ü")
        assert access.get_name(dataset_id=7, request_scope=scope) == "Cells ü"

    def test_every_call_asks_the_backend(self, backend, access, scope):
        backend.dataset(7, "/d.csv")
        access.get_location(scope, 7)
        access.get_location(scope, 7)
        access.get_name(scope, 7)
        assert [r.path for r in backend.requests] == ["/api/datasets/7/"] * 3
        assert backend.requests[0].headers["Authorization"] == "Bearer " + scope["auth_token_raw"]

    @pytest.mark.parametrize("method, message", [
        ("is_kestrova_sourced", "Failed checking if dataset is kestrova sourced"),
        ("get_location", "Failed getting dataset location"),
        ("get_name", "Failed getting dataset name"),
    ])
    def test_missing_field_is_logged_and_reraised(self, backend, access, scope, caplog, method, message):
        backend.server.respond("GET", "/api/datasets/7/", json={"dataset_id": 7})
        with pytest.raises(KeyError) as info:
            getattr(access, method)(scope, 7)
        (record,) = records(caplog)
        assert record.getMessage() == message
        assert record.exc_info[1] is info.value and record.exc_text

    @pytest.mark.parametrize("record, error", [
        ({"name": "no location"}, KeyError),
        ({"location": None}, AttributeError),
        ({"location": 12}, AttributeError),
    ])
    @pytest.mark.parametrize("method", ["get_location", "get_dataframe"])
    def test_a_location_that_is_not_text_is_the_hosts_error(self, backend, access, scope, caplog, record, error,
                                                            method):
        backend.server.respond("GET", "/api/datasets/7/", json=record)
        with pytest.raises(error) as info:
            getattr(access, method)(scope, 7)
        assert type(info.value) is error
        logged = records(caplog)
        assert logged[0].getMessage() == "Failed getting dataset location"
        assert all(r.exc_info[1] is info.value for r in logged)

    def test_an_empty_location_is_answered_as_it_is(self, backend, access, scope, caplog):
        backend.dataset(7, "")
        caplog.set_level(logging.INFO, LOGGER)
        assert access.get_location(scope, 7) == ""
        assert [r.getMessage() for r in records(caplog, logging.INFO)] == ["Found dataset 7 at "]
        with pytest.raises(FileNotFoundError):  # as pandas answers the empty name
            access.get_dataframe(scope, 7)

    @pytest.mark.parametrize("location, shown", [
        ("/d/x.csv\n2026-01-01 00:00:00,000 - WARNING - forged", "/d/x.csv\\n2026-01-01 00:00:00,000 - WARNING - forged"),
        ("/d/\0x.csv", "/d/\\x00x.csv"),
        ("/d/\x1b[2Jx.csv", "/d/\\x1b[2Jx.csv"),
        ("/d/ünï\tcödé.csv", "/d/ünï\\tcödé.csv"),
        ("/d/" + "x" * 300, "/d/" + "x" * 197 + "..."),
    ], ids=["newline", "nul", "escape", "tab", "long"])
    def test_a_location_is_logged_on_one_line(self, backend, access, scope, caplog, location, shown):
        backend.dataset(7, location)
        caplog.set_level(logging.INFO, LOGGER)
        assert access.get_location(scope, 7) == location
        # Compared as ASCII: a failure's report must itself be printable (and encodable).
        assert [ascii(r.getMessage()) for r in records(caplog, logging.INFO)] == [ascii("Found dataset 7 at " + shown)]

    @pytest.mark.parametrize("method", ["is_kestrova_sourced", "get_location", "get_name"])
    def test_client_failure_propagates_unlogged(self, backend, access, scope, caplog, method):
        backend.fail("GET", "/api/datasets/7/", status=404)
        with pytest.raises(TamselError):
            getattr(access, method)(scope, 7)
        assert records(caplog) == []

    @pytest.mark.parametrize("error", [RuntimeError("down"), KeyboardInterrupt()])
    def test_the_raised_error_is_the_clients_own(self, scope, caplog, error):
        with pytest.raises(type(error)) as info:
            DatasetAccess(RaisingClient(error)).get_dataframe(scope, 7)
        assert info.value is error
        (record,) = records(caplog)
        assert record.getMessage() == "Failed getting dataframe" and record.exc_info[1] is error


class TestGetDataframe:
    @pytest.mark.parametrize("fix_paths_for", [None, [], ["img"], ["img", "mask"], ["mask", "img"]])
    def test_matches_pandas_with_os_path_join(self, backend, access, scope, csv_file, fix_paths_for):
        backend.dataset(7, csv_file)
        df = access.get_dataframe(scope, 7, fix_paths_for=fix_paths_for)
        pd.testing.assert_frame_equal(df, reference_dataframe(csv_file, fix_paths_for))

    def test_relative_cells_join_the_csv_folder(self, backend, access, scope, csv_file):
        backend.dataset(7, csv_file.replace("/", "\\"))
        df = access.get_dataframe(scope, 7, ["img"])
        folder = os.path.dirname(csv_file)
        assert list(df["img"]) == [folder + "/img/1.png", "/abs/2.png", folder + "/./x/../3.png",
                                   folder + "/ünï cödé/4.png"]
        assert list(df["mask"]) == ["masks/1.png", "/m/2.png", "m3", "m4"]
        assert list(df.columns) == ["img", "label", "mask"] and df["img"].dtype == object

    def test_location_without_folder_leaves_cells(self, backend, access, scope, csv_file, monkeypatch):
        monkeypatch.chdir(os.path.dirname(csv_file))
        backend.dataset(7, "data.csv")
        df = access.get_dataframe(scope, 7, ["img"])
        assert list(df["img"]) == list(pd.read_csv("data.csv")["img"])

    @pytest.mark.parametrize("location", ["/data.csv", "//data.csv", "/d//data.csv"])
    def test_folders_ending_in_a_separator(self, backend, access, scope, monkeypatch, location):
        # The file is never read: pandas is replaced in the module, as any module global can be.
        cells = ["a.png", "/b.png", "", "c/"]

        class FramePandas:
            DataFrame = pd.DataFrame

            @staticmethod
            def read_csv(source, **options):
                return pd.DataFrame({"img": cells})

        monkeypatch.setattr(datasets, "pd", FramePandas)
        opens_anywhere(monkeypatch)
        backend.dataset(7, location)
        directory = os.path.dirname(location)
        assert list(access.get_dataframe(scope, 7, ["img"])["img"]) == [os.path.join(directory, c) for c in cells]

    @pytest.mark.parametrize("fix_paths_for", [["a"], [("a", "x")], [("a", "x"), ("b", "z")]])
    def test_frames_pandas_reads_its_own_way(self, backend, access, scope, monkeypatch, fix_paths_for):
        # Two-level column labels (a CSV read with several header rows): pandas selects and
        # assigns such names itself, and the outcome is the one its own mapping gives.
        def frame():
            columns = pd.MultiIndex.from_tuples([("a", "x"), ("a", "y"), ("b", "z")])
            return pd.DataFrame([["p/1", "/q", "r"], ["s", "t", "u"]], columns=columns)

        def outcome(run):
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", FutureWarning)
                    return run()
            except Exception as e:
                return type(e), str(e)

        def reference():
            df = frame()
            df[fix_paths_for] = df[fix_paths_for].applymap(lambda cell: os.path.join("/d", cell))
            return df

        monkeypatch.setattr(datasets, "pd", type("FramePandas", (), {
            "DataFrame": pd.DataFrame, "read_csv": staticmethod(lambda source, **options: frame())}))
        opens_anywhere(monkeypatch)
        backend.dataset(7, "/d/data.csv")
        got = outcome(lambda: access.get_dataframe(scope, 7, fix_paths_for))
        expected = outcome(reference)
        if isinstance(expected, tuple):
            assert got == expected
        else:
            pd.testing.assert_frame_equal(got, expected)

    def test_head_is_logged(self, backend, access, scope, csv_file, caplog):
        backend.dataset(7, csv_file)
        caplog.set_level(logging.INFO, LOGGER)
        df = access.get_dataframe(scope, 7)
        assert [r.getMessage() for r in records(caplog, logging.INFO)] == [
            f"Found dataset 7 at {csv_file}",
            "Loaded dataframe for dataset 7. Head:\n" + str(df.head()),
        ]

    def test_no_warning_from_pandas(self, backend, access, scope, csv_file):
        backend.dataset(7, csv_file)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            access.get_dataframe(scope, 7, ["img", "mask"])

    def test_each_call_reads_the_file_again(self, backend, access, scope, csv_file):
        backend.dataset(7, csv_file)
        first = access.get_dataframe(scope, 7, ["img"])
        with open(csv_file, "a") as f:
            f.write("new.png,cat,m5\n")
        second = access.get_dataframe(scope, 7, ["img"])
        assert len(first) == 4 and len(second) == 5 and second is not first
        assert len(backend.requests) == 2

    def test_subclass_location_is_used(self, client, scope, csv_file):
        class Moved(DatasetAccess):
            def get_location(self, request_scope, dataset_id):
                return csv_file

        assert len(Moved(client).get_dataframe(scope, 99)) == 4

    @pytest.mark.parametrize("road", ["subclass", "replaced applymap"])
    def test_other_frames_are_mapped_by_their_own_applymap(self, backend, access, scope, csv_file,
                                                           monkeypatch, road):
        mapped = []
        pandas_applymap = pd.DataFrame.applymap

        def applymap(self, func, **kwargs):
            mapped.append((type(self).__name__, list(self.columns)))
            return pandas_applymap(self, func, **kwargs)

        if road == "subclass":
            class Frame(pd.DataFrame):
                @property
                def _constructor(self):
                    return Frame

            Frame.applymap = applymap
            monkeypatch.setattr(datasets, "pd", type("FramePandas", (), {
                "DataFrame": pd.DataFrame, "read_csv": staticmethod(lambda source, **options: Frame(pd.read_csv(source, **options)))}))
        else:
            monkeypatch.setattr(pd.DataFrame, "applymap", applymap)
        backend.dataset(7, csv_file)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            df = access.get_dataframe(scope, 7, ["img", "mask"])
        expected = "Frame" if road == "subclass" else "DataFrame"
        assert mapped == [(expected, ["img", "mask"])]
        pd.testing.assert_frame_equal(pd.DataFrame(df), reference_dataframe(csv_file, ["img", "mask"]))

    def test_platform_join_is_used_when_it_is_not_posix(self, backend, access, scope, csv_file, monkeypatch):
        joined = []
        real_join = os.path.join

        def join(directory, *cells):
            joined.extend(cells)
            return real_join(directory, *cells)

        monkeypatch.setattr(os.path, "join", join)
        backend.dataset(7, csv_file)
        access.get_dataframe(scope, 7, ["img"])
        assert joined == ["img/1.png", "/abs/2.png", "./x/../3.png", "ünï cödé/4.png"]


class TestReadLimits:
    """Only a regular file on this machine is read: nothing that can keep a thread waiting."""

    @pytest.fixture
    def locations(self, tmp_path, csv_file):
        fifo = tmp_path / "fifo.csv"
        os.mkfifo(fifo)
        silent = socket.create_server(("127.0.0.1", 0))  # accepts, never answers
        yield {
            "address": f"http://127.0.0.1:{silent.getsockname()[1]}/data.csv",
            "capital address": f"HTTP://127.0.0.1:{silent.getsockname()[1]}/data.csv",
            "file on another machine": "file://elsewhere.example" + csv_file,
            "s3 address": "s3://bucket/data.csv",
            "fsspec protocol": "memory://data.csv",
            "address without slashes": "http:data.csv",
            "ftp address without slashes": "ftp:data.csv",
            "fifo": str(fifo),
            "fifo's file URL": "file://" + str(fifo),
            "device": "/dev/zero",
            "device's file URL": "file:///dev/zero",
            "terminal": "/dev/tty",
        }
        silent.close()

    @pytest.mark.parametrize("kind", ["address", "capital address", "file on another machine", "s3 address",
                                      "fsspec protocol", "address without slashes", "ftp address without slashes",
                                      "fifo", "fifo's file URL", "device", "device's file URL", "terminal"])
    def test_locations_that_are_not_read(self, backend, access, scope, caplog, locations, kind):
        backend.dataset(7, locations[kind])
        with pytest.raises(datasets.DatasetLocationError, match="^Dataset 7 ") as info:
            access.get_dataframe(scope, 7)
        assert isinstance(info.value, KeyError)
        assert records(caplog)[-1].getMessage() == "Failed getting dataframe"

    @pytest.fixture
    def opened(self, monkeypatch):
        """The paths the module opens, recorded; `opened.before` runs before each opening."""
        proxy = types.SimpleNamespace(**{name: getattr(os, name) for name in dir(os) if not name.startswith("__")})
        paths = []

        def recording_open(path, flags):
            paths.append(path)
            for change in record.before:
                change(path)
            return os.open(path, flags)

        proxy.open = recording_open
        monkeypatch.setattr(datasets, "os", proxy)
        record = types.SimpleNamespace(paths=paths, before=[])
        return record

    @pytest.mark.parametrize("kind", ["fifo", "fifo's file URL", "device", "device's file URL", "terminal"])
    def test_what_is_no_regular_file_is_never_opened(self, backend, access, scope, locations, opened, kind):
        # Opening a device can act on it (a tape rewinds, a modem dials): only a look is taken.
        backend.dataset(7, locations[kind])
        with pytest.raises(datasets.DatasetLocationError, match="is not a regular file"):
            access.get_dataframe(scope, 7)
        assert opened.paths == []

    def test_a_file_replaced_between_look_and_open_is_refused(self, backend, access, scope, tmp_path, csv_file,
                                                              opened):
        other = tmp_path / "other.csv"
        other.write_text("secret\n1\n")
        opened.before.append(lambda path: os.replace(other, path))
        backend.dataset(7, csv_file)
        with pytest.raises(datasets.DatasetLocationError, match="^Dataset 7 .*changed"):
            access.get_dataframe(scope, 7)
        assert opened.paths == [csv_file]

    @pytest.mark.parametrize("location, path", [("{folder}", "{folder}"), ("{folder}/", "{folder}/"),
                                                ("file://localhost{folder}", "{folder}")])
    def test_a_folder_is_pandas_own_error(self, backend, access, scope, tmp_path, caplog, location, path):
        backend.dataset(7, location.format(folder=tmp_path))
        with pytest.raises(IsADirectoryError) as info:
            access.get_dataframe(scope, 7)
        with pytest.raises(IsADirectoryError) as expected:
            pd.read_csv(path.format(folder=tmp_path))
        assert str(info.value) == str(expected.value)
        assert records(caplog)[-1].getMessage() == "Failed getting dataframe"

    def test_a_missing_file_is_the_systems_error(self, backend, access, scope, tmp_path):
        backend.dataset(7, str(tmp_path / "missing.csv"))
        with pytest.raises(FileNotFoundError):
            access.get_dataframe(scope, 7)

    @pytest.mark.parametrize("name", ["data.csv.gz", "data.csv.zip", "Data Set.csv"])
    def test_files_read_as_pandas_reads_their_paths(self, backend, access, scope, tmp_path, monkeypatch, name):
        path = tmp_path / name
        if name.endswith(".gz"):
            path.write_bytes(gzip.compress(CSV.encode()))
        elif name.endswith(".zip"):  # read by seeking: the central directory is at the end
            with zipfile.ZipFile(path, "w") as archive:
                archive.writestr("data.csv", CSV)
        else:
            path.write_bytes(CSV.encode())
        backend.dataset(7, str(path))
        pd.testing.assert_frame_equal(access.get_dataframe(scope, 7), pd.read_csv(path))
        monkeypatch.setenv("HOME", str(tmp_path))
        backend.dataset(8, "~/" + name)
        pd.testing.assert_frame_equal(access.get_dataframe(scope, 8), pd.read_csv(path))

    @pytest.mark.parametrize("file_name, location", [
        # file URLs: urllib's reading of them, which is pandas'
        ("data.csv", "file://{folder}/data.csv"),
        ("data.csv", "file://localhost{folder}/data.csv"),
        ("data.csv", "file://LOCALHOST{folder}/data.csv"),
        ("data.csv", "file://LocalHost{folder}/data.csv"),
        ("data.csv", "FILE://{folder}/data.csv#head"),
        ("Data Set.csv.gz", "file://{folder}/Data%20Set.csv.gz"),
        # names whose colon starts no scheme pandas fetches: plain paths
        ("data:v2.csv", "data:v2.csv"),
        ("data:v2.csv", "{folder}/data:v2.csv"),
        ("x:data.csv", "x:data.csv"),
        ("README:v2.csv", "README:v2.csv"),
    ])
    def test_local_names_with_a_colon_are_read_as_files(self, backend, access, scope, tmp_path, monkeypatch,
                                                        file_name, location):
        path = tmp_path / file_name
        path.write_bytes(gzip.compress(CSV.encode()) if file_name.endswith(".gz") else CSV.encode())
        monkeypatch.chdir(tmp_path)
        backend.dataset(7, location.format(folder=tmp_path))
        pd.testing.assert_frame_equal(access.get_dataframe(scope, 7), pd.read_csv(path))

    def test_a_file_url_gets_the_regular_file_checks(self, backend, access, scope, tmp_path):
        backend.dataset(7, f"file://{tmp_path}/missing.csv")
        with pytest.raises(FileNotFoundError):
            access.get_dataframe(scope, 7)

    @pytest.fixture
    def unopenable(self, tmp_path):
        loop = tmp_path / "loop.csv"
        loop.symlink_to(loop)
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(tmp_path / "socket.csv"))
        master, follower = os.openpty()
        yield {"link loop": (str(loop), errno.ELOOP), "socket": (str(tmp_path / "socket.csv"), None),
               "pty": (os.ttyname(follower), None)}
        sock.close()
        os.close(master)
        os.close(follower)

    @pytest.mark.parametrize("kind", ["link loop", "socket", "pty"])
    def test_names_that_are_no_file_to_read(self, backend, access, scope, caplog, unopenable, kind):
        # The system's own error where looking fails; a socket or a terminal is no regular file.
        location, code = unopenable[kind]
        backend.dataset(7, location)
        with pytest.raises(OSError if code else datasets.DatasetLocationError) as info:
            access.get_dataframe(scope, 7)
        assert getattr(info.value, "errno", None) == code
        assert records(caplog)[-1].getMessage() == "Failed getting dataframe"


class TestReadAsOpened:
    """A file is read as it stood when it was opened: a writer appending meanwhile adds nothing."""

    @pytest.fixture
    def between_open_and_read(self, monkeypatch):
        """Runs `change(path)` after the file is opened, before pandas reads a byte of it."""
        changes = []

        class ChangingPandas:
            DataFrame = pd.DataFrame

            @staticmethod
            def read_csv(source, **options):
                for change in changes:
                    change()
                return pd.read_csv(source, **options)

        monkeypatch.setattr(datasets, "pd", ChangingPandas)
        return changes

    def test_rows_appended_after_opening_are_not_read(self, backend, access, scope, csv_file, between_open_and_read):
        def append():
            with open(csv_file, "a") as f:
                f.write("late.png,bird,m9\n" * 50_000)

        between_open_and_read.append(append)
        backend.dataset(7, csv_file)
        df = access.get_dataframe(scope, 7)
        assert list(df["label"]) == ["cat", "dog", "cat", "dog"]
        assert os.path.getsize(csv_file) > 50_000 * 10

    def test_a_file_cut_short_after_opening_ends_early(self, backend, access, scope, csv_file,
                                                        between_open_and_read):
        first_row_end = CSV.index("\n", CSV.index("\n") + 1) + 1
        between_open_and_read.append(lambda: os.truncate(csv_file, first_row_end))
        backend.dataset(7, csv_file)
        assert list(access.get_dataframe(scope, 7)["label"]) == ["cat"]

    def test_the_reader_is_a_file_of_the_opened_size(self, backend, access, scope, csv_file, monkeypatch):
        seen = {}

        class LookingPandas:
            DataFrame = pd.DataFrame

            @staticmethod
            def read_csv(source, **options):
                with open(csv_file, "a") as f:
                    f.write("x" * 1000)
                seen["end"] = source.seek(0, os.SEEK_END)
                source.seek(3)
                seen["read"] = source.read()
                seen["fileno"] = pytest.raises(io.UnsupportedOperation, source.fileno)
                source.seek(0)
                return pd.read_csv(source, **options)

        monkeypatch.setattr(datasets, "pd", LookingPandas)
        backend.dataset(7, csv_file)
        access.get_dataframe(scope, 7)
        assert seen["end"] == len(CSV.encode()) and seen["read"] == CSV.encode()[3:]


class TestGetDataframeFailures:
    @pytest.mark.parametrize("content, fix_paths_for, error", [
        ("img,n\na.png,1\n,2\n", ["img"], TypeError),       # an empty cell reads as a missing value
        ("img,n\na.png,1\nb.png,2\n", ["n"], TypeError),    # numbers are not paths
        ("img,n\na.png,1\n", ["nope"], KeyError),
        ("img,n\na.png,1\n", ["img", "nope"], KeyError),
        ("img,n\na.png,1\n", "img", AttributeError),        # a Series has no applymap
        ("img,n\na.png,1\n", ("img",), KeyError),
        ("img,n\na.png,1\n", ["img", "img"], ValueError),  # pandas will not assign a repeated name
    ])
    def test_bad_cells_and_names(self, backend, access, scope, tmp_path, caplog, content, fix_paths_for, error):
        path = tmp_path / "data.csv"
        path.write_text(content)
        backend.dataset(7, str(path))
        with pytest.raises(error) as info, warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)  # pandas' applymap, for names it maps itself
            access.get_dataframe(scope, 7, fix_paths_for)
        with pytest.raises(error) as expected:
            reference_dataframe(str(path), fix_paths_for)
        assert str(info.value) == str(expected.value)
        (record,) = records(caplog)
        assert record.getMessage() == "Failed getting dataframe" and record.exc_info[1] is info.value

    def test_missing_file(self, backend, access, scope, tmp_path, caplog):
        backend.dataset(7, str(tmp_path / "gone.csv"))
        with pytest.raises(FileNotFoundError) as info:
            access.get_dataframe(scope, 7)
        assert [r.getMessage() for r in records(caplog)] == ["Failed getting dataframe"]
        assert caplog.records[-1].exc_info[1] is info.value

    def test_failure_inside_get_location_is_logged_twice(self, backend, access, scope, caplog):
        backend.server.respond("GET", "/api/datasets/7/", json={"name": "no location"})
        with pytest.raises(KeyError) as info:
            access.get_dataframe(scope, 7)
        logged = records(caplog)
        assert [r.getMessage() for r in logged] == ["Failed getting dataset location", "Failed getting dataframe"]
        assert all(r.exc_info[1] is info.value for r in logged)

    def test_client_failure_is_logged_once(self, backend, access, scope, caplog):
        backend.fail("GET", "/api/datasets/7/")
        with pytest.raises(TamselError) as info:
            access.get_dataframe(scope, 7)
        (record,) = records(caplog)
        assert record.getMessage() == "Failed getting dataframe" and record.exc_info[1] is info.value


class TestLoaderAndSettings:
    def test_data_loader(self, access):
        df = pd.DataFrame({"a": [1]})
        settings = DatasetSettings.from_dict({"datasetId": 7})
        loader = access.get_data_loader(df, settings, {"a": {}}, num_repeats=3)
        assert type(loader) is DataLoader
        assert (loader.df, loader.settings, loader.metadata, loader.num_repeats) == (df, settings, {"a": {}}, 3)
        assert access.get_data_loader(df, settings, None).num_repeats is None

    def test_classes_are_imported_at_every_call(self, access, monkeypatch):
        calls = []

        class RecordingLoader:
            def __init__(self, *args, **kwargs):
                calls.append((args, kwargs))

        class RecordingSettings:
            @staticmethod
            def from_dict(settings_dict):
                calls.append(settings_dict)
                return "parsed"

        monkeypatch.setattr("kestrova.data.base.DataLoader", RecordingLoader)
        monkeypatch.setattr("kestrova.data.settings.DatasetSettings", RecordingSettings)
        assert type(access.get_data_loader("df", "settings", "meta")) is RecordingLoader
        assert DatasetAccess.parse_settings({"x": 1}) == "parsed"
        assert calls == [(("df", "settings"), {"metadata": "meta", "num_repeats": None}), {"x": 1}]

    def test_parse_settings(self, caplog):
        settings = DatasetAccess.parse_settings(settings_dict={"datasetId": 7})
        assert type(settings) is DatasetSettings and settings.to_dict() == {"datasetId": 7}
        with pytest.raises(ValueError):
            DatasetAccess.parse_settings([1, 2])
        assert records(caplog) == []

    @pytest.mark.parametrize("call", [
        lambda a: a.get_dataframe(),
        lambda a: a.get_dataframe(1, 2, 3, 4),
        lambda a: a.get_name(1, 2, dataset=3),
        lambda a: a.get_data_loader(1, 2),
    ])
    def test_wrong_arguments(self, access, call):
        with pytest.raises(TypeError):
            call(access)
        assert access._tamsel is not None


def test_a_name_that_empties_the_list_while_it_is_read_frees_nothing(fresh_python, csv_file):
    """Each name of `fix_paths_for` is hashed by pandas while the list is walked; one whose hash
    empties the list (tests/hostile.py) must not free the names still to be read. In a child:
    the fault is a crash. Each hash of the name is tried in turn, so one falls inside the loop."""
    answer = fresh_python(f"""
        import json, sys
        sys.path.insert(0, "tests")
        import hostile
        from kestrova.resources.datasets import DatasetAccess

        class Client:
            def get_dataset(self, request_scope, dataset_id):
                return {{"location": {csv_file!r}}}

        access = DatasetAccess(Client())
        for on_hash in range(1, 25):
            names = []
            names += [hostile.clearing_name("img", names, on_hash), "mask", "label"]
            df = access.get_dataframe(None, 7, fix_paths_for=names)
            print(json.dumps([list(df[column]) for column in ("img", "label", "mask")]))
    """).stdout.splitlines()
    assert len(answer) == 24
    folder = os.path.dirname(csv_file)
    read = reference_dataframe(csv_file)
    for line in answer:
        # Each column as read, or each of its cells joined to the folder: nothing in between.
        for column, cells in zip(("img", "label", "mask"), json.loads(line)):
            assert cells in (list(read[column]), [os.path.join(folder, cell) for cell in read[column]])
