"""The kernel as a child process on 127.0.0.1 reading real files behind a fake backend: files it
can open but not read as CSV answer the caller's 400 with the kernel's error dictionary, that
dictionary tells what went wrong without a traceback, and text from a dataset's record never
shapes the kernel's log lines."""
import bz2
import gzip
import json
import lzma
import os
import re
import sys
import tarfile
import zipfile

import pytest

import served

pytestmark = pytest.mark.xdist_group("served_datasets")

CSV = "review,spam\n" + "".join(f"word{i} and more,{['spam', 'ham'][i % 2]}\n" for i in range(12))
# A line of the kernel's log: `time - LEVEL - logger:line - message`.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [A-Z]+ - [\w.]+:\d+ - ")
# What no answer to a caller may hold: a traceback, or where the kernel is installed.
INSTALL_PATHS = {served.ROOT, sys.prefix, os.path.dirname(os.__file__)}


@pytest.fixture(scope="module")
def backend():
    from conftest import RecordingServer

    server = RecordingServer()
    yield server
    server.close()


@pytest.fixture(scope="module")
def kernel(tmp_path_factory, backend):
    with served.Kernel(tmp_path_factory.mktemp("kernel"), backend.url + "/api", KS_ALLOWED_HOSTS="127.0.0.1",
                       KS_TAMSEL_TIMEOUT=10) as k:
        yield k


def log_since(kernel, start):
    return kernel.log.read_bytes()[start:]


_next_id = [1000]


def dataset(backend, location):
    """A new dataset id of the backend, whose record holds `location`."""
    _next_id[0] += 1
    backend.respond("GET", f"/api/datasets/{_next_id[0]}/",
                    json={"name": "set", "is_kestrova_sourced": False, "location": location})
    return _next_id[0]


def assert_told_in_words(answer, type_, text):
    shown = ascii(answer)  # a failure's report must be encodable: no lone surrogate in it
    assert set(answer) == {"message", "details", "type"}, shown
    assert answer["type"] == type_, shown
    # The error's own type and text, as Python shows the last line of a traceback.
    assert answer["details"].startswith(type_ + ": ") and text in answer["details"], shown
    assert "Traceback" not in answer["details"] and "File \"" not in answer["details"], shown
    assert not any(path in answer["details"] for path in INSTALL_PATHS), shown


def tar_of(text):
    import io

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        data = text.encode()
        info = tarfile.TarInfo("data.csv")
        info.size = len(data)
        archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


# name, content (bytes) or None for a location that is no file name at all, type, text of the details
NOT_CSV = [
    ("empty.csv", b"", "EmptyDataError", "No columns to parse from file"),
    ("ragged.csv", b"a,b\n1,2\n1,2,3,4\n", "ParserError", "Expected 2 fields in line 3, saw 4"),
    ("latin1.csv", "name,city\nJosé,Zürich\n".encode("latin-1"), "UnicodeDecodeError", "can't decode byte"),
    # a name that promises a compression its content lacks
    ("plain.csv.gz", CSV.encode(), "BadGzipFile", "Not a gzipped file"),
    ("plain.csv.zip", CSV.encode(), "BadZipFile", "File is not a zip file"),
    ("plain.csv.bz2", CSV.encode(), "OSError", "Invalid data stream"),
    ("plain.csv.xz", CSV.encode(), "LZMAError", "Input format not supported"),
    ("plain.csv.tar", CSV.encode(), "ReadError", "could not be opened"),
    # a compression the kernel has no library for
    ("data.csv.zst", CSV.encode(), "ImportError", "zstandard"),
    # locations no file system can take
    ("nul\0.csv", None, "ValueError", "embedded null byte"),
    ("surrogate\ud800.csv", None, "UnicodeEncodeError", "surrogates not allowed"),
]


@pytest.mark.parametrize("name, content, type_, text", NOT_CSV, ids=[case[0].encode("unicode_escape").decode()
                                                                    for case in NOT_CSV])
def test_files_that_are_not_csv_are_the_callers_400(kernel, backend, tmp_path, name, content, type_, text):
    location = str(tmp_path / name)
    if content is not None:
        (tmp_path / name).write_bytes(content)
    start = len(kernel.log.read_bytes())
    status, answer, _ = kernel.request("GET", f"/datasets/{dataset(backend, location)}/datatypes", timeout=20)
    assert status == 400, ascii(answer)
    assert_told_in_words(answer, type_, text)
    # The traceback is the log's, once: the reader's failure, and no server error after it.
    served.wait_until(lambda: b"Failed getting dataframe" in log_since(kernel, start), 10, "the failure's record")
    written = log_since(kernel, start)
    assert written.count(b" - ERROR - ") == 1 and b"Exception on" not in written


COMPRESSED = {
    "data.csv.gz": lambda: gzip.compress(CSV.encode()),
    "data.csv.bz2": lambda: bz2.compress(CSV.encode()),
    "data.csv.xz": lambda: lzma.compress(CSV.encode()),
    "data.csv.tar": lambda: tar_of(CSV),
}


@pytest.mark.parametrize("name", sorted(COMPRESSED))
def test_files_compressed_as_named_are_read(kernel, backend, tmp_path, name):
    (tmp_path / name).write_bytes(COMPRESSED[name]())
    status, answer, _ = kernel.request("GET", f"/datasets/{dataset(backend, str(tmp_path / name))}/datatypes",
                                       timeout=20)
    assert status == 200 and set(answer) == {"review", "spam"}, answer


def test_a_zip_holding_two_files_is_the_callers_400(kernel, backend, tmp_path):
    path = tmp_path / "two.csv.zip"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("a.csv", CSV)
        archive.writestr("b.csv", CSV)
    status, answer, _ = kernel.request("GET", f"/datasets/{dataset(backend, str(path))}/datatypes", timeout=20)
    assert status == 400, answer
    assert_told_in_words(answer, "ValueError", "Multiple files found in ZIP file")


def test_a_missing_file_is_named_in_the_details(kernel, backend, tmp_path):
    location = str(tmp_path / "x.csv")
    status, answer, _ = kernel.request("GET", f"/datasets/{dataset(backend, location)}/datatypes", timeout=20)
    assert status == 404, answer
    assert_told_in_words(answer, "FileNotFoundError", f"No such file or directory: '{location}'")


def preprocessing_settings(dataset_id):
    return {"datasetId": dataset_id, "featureSpecs": {
        "review": {"iotype": "input", "datatype": "text", "preprocessing": {}},
        "spam": {"iotype": "target", "datatype": "binary", "preprocessing": {}},
    }}


@pytest.mark.parametrize("name, content, type_, text", [
    ("ragged.csv", b"a,b\n1,2\n1,2,3,4\n", "ParserError", "Expected 2 fields in line 3, saw 4"),
    ("missing.csv", None, "FileNotFoundError", "No such file or directory"),
])
def test_a_failed_session_says_why_in_words(kernel, backend, tmp_path, name, content, type_, text):
    if content is not None:
        (tmp_path / name).write_bytes(content)
    dataset_id = dataset(backend, str(tmp_path / name))
    status, answer, _ = kernel.request("POST", "/datasets/preprocessing",
                                       body={"datasetSettings": preprocessing_settings(dataset_id)})
    assert status == 202, answer
    session = answer["preprocessing_session_id"]

    def finished():
        polled = kernel.request("GET", f"/datasets/preprocessing/{session}")[1]
        return polled if polled["status_message"] in ("complete", "failed") else None

    polled = served.wait_until(finished, 60, "the session's end", detail=kernel.output)
    assert polled["status_message"] == "failed", polled
    assert polled["error"]["message"] == "Error during preprocessing!"
    assert_told_in_words(polled["error"], type_, text)
    if content is None:
        assert str(tmp_path / name) in polled["error"]["details"]
    # The traceback is in the log, once for the session.
    served.wait_until(lambda: "Exception in preprocessing session interface!" in kernel.output(), 10,
                      "the session's log record")


# One record, one line.

FORGED = "2026-01-01 00:00:00,000 - WARNING - kestrova.api.refusals:1 - forged"


@pytest.mark.parametrize("tail", ["\n" + FORGED, "\r\n" + FORGED, "\0 nul", "\ud800 surrogate",
                                  "\x1b[2J\x1b[H cleared", "\u2028" + FORGED, "x" * 5000],
                         ids=["newline", "crlf", "nul", "surrogate", "escape", "line separator", "long"])
def test_a_location_writes_no_line_of_its_own(kernel, backend, tmp_path, tail):
    start = len(kernel.log.read_bytes())
    location = str(tmp_path / "data.csv") + tail
    kernel.request("GET", f"/datasets/{dataset(backend, location)}/datatypes", timeout=20)
    served.wait_until(lambda: b"Failed getting dataframe" in log_since(kernel, start), 10, "the failure's record")
    written = log_since(kernel, start)
    assert b"\0" not in written and b"\x1b" not in written
    text = written.decode("utf-8")  # a lone surrogate written raw would not decode
    assert "--- Logging error ---" not in text
    (found,) = [line for line in text.splitlines() if "Found dataset" in line]
    assert LOG_LINE.match(found) and found.endswith("...") == (len(tail) > 1000), ascii(found)
    assert len(found) < 400, ascii(found)
    # No line but this one holds the location's text as a line of the log.
    assert not any(line.startswith(FORGED) for line in text.splitlines()), ascii(text)
    assert all(LOG_LINE.match(line) or not line.startswith("2026") for line in text.splitlines())


def test_the_head_keeps_the_log_format_on_every_line(kernel, backend, tmp_path):
    path = tmp_path / "cells.csv"
    path.write_text('name,note\n"a\x1b[31m b","x\ny"\nplain,"' + FORGED + '"\n')
    start = len(kernel.log.read_bytes())
    dataset_id = dataset(backend, str(path))
    status, answer, _ = kernel.request("GET", f"/datasets/{dataset_id}/datatypes", timeout=20)
    assert status == 200, answer
    served.wait_until(lambda: b"Head:" in log_since(kernel, start), 10, "the head's record")
    text = log_since(kernel, start).decode()
    lines = text.splitlines()
    first = next(i for i, line in enumerate(lines) if f"Loaded dataframe for dataset {dataset_id}. Head:" in line)
    head = lines[first:first + 4]
    assert all(LOG_LINE.match(line) and " - INFO - kestrova.resources.datasets:" in line for line in head), head
    assert "name" in head[1] and "a\\x1b[31m b" in head[2] and "plain  2026-01-01 00:00:00,000 - WARNING" in head[3]
    assert "\x1b" not in text
