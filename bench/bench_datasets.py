"""DatasetAccess.get_dataframe against pandas alone and against pandas with applymap.

One CSV of a million rows with one relative path column (beside a label and a number column).
Each round times the three readers one after the other, so that they share the machine's state;
the best of the rounds is compared. Since get_dataframe reads the file with pandas itself, the
applymap baseline can be at most about (read + map) / read times slower; the path fixing step is
therefore also compared alone, on frames already read.
"""
import logging
import os
import statistics
import sys
import tempfile
import time
import warnings

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)

import pandas as pd  # noqa: E402

import kestrova.resources.datasets as datasets_module  # noqa: E402
from kestrova.resources.datasets import DatasetAccess  # noqa: E402

ROWS = 1_000_000
ROUNDS = 5
COLUMN = "image_path"


class Backend:
    """A backend client that knows one dataset."""

    def __init__(self, location):
        self._record = {"name": "bench", "location": location, "is_kestrova_sourced": False}

    def get_dataset(self, request_scope, dataset_id):
        return self._record


def write_csv(path, rows, missing_at=None):
    with open(path, "w") as f:
        f.write(f"{COLUMN},label,size\n")
        for i in range(rows):
            # Every tenth path is absolute already and must stay as it is.
            cell = f"/mnt/archive/img_{i}.png" if i % 10 == 0 else f"images/class_{i % 7}/img_{i}.png"
            if i == missing_at:
                cell = ""
            f.write(f"{cell},{i % 7},{i % 1000}\n")


def read_only(location):
    return pd.read_csv(location)


def read_applymap(location):
    df = pd.read_csv(location)
    directory = os.path.dirname(location)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)  # applymap is deprecated in pandas 2.1+
        df[[COLUMN]] = df[[COLUMN]].applymap(lambda cell: os.path.join(directory, cell))
    return df


def fix_step_times(location, access, frame):
    """The path fixing alone: both sides start from a copy of a frame already read."""

    class FramePandas:
        DataFrame = pd.DataFrame

        @staticmethod
        def read_csv(path):
            return frame.copy()

    def applymap_step():
        df = frame.copy()
        directory = os.path.dirname(location)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            df[[COLUMN]] = df[[COLUMN]].applymap(lambda cell: os.path.join(directory, cell))
        return df

    real_pd = datasets_module.pd
    datasets_module.pd = FramePandas
    try:
        times = {"copy": [], "applymap step": [], "native step": []}
        for _ in range(ROUNDS):
            for name, run in (("copy", frame.copy), ("applymap step", applymap_step),
                              ("native step", lambda: access.get_dataframe({}, 1, [COLUMN]))):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
    finally:
        datasets_module.pd = real_pd
    return {name: min(values) for name, values in times.items()}


def main():
    # The failure case below logs on purpose; the benchmark prints only its figures.
    logging.getLogger(datasets_module.__name__).setLevel(logging.CRITICAL)
    with tempfile.TemporaryDirectory() as tmp:
        location = os.path.join(tmp, "data.csv")
        write_csv(location, ROWS)
        access = DatasetAccess(Backend(location))

        def ours():
            return access.get_dataframe({}, 1, fix_paths_for=[COLUMN])

        expected = read_applymap(location)
        got = ours()
        assert got.equals(expected), "get_dataframe differs from the applymap baseline"
        assert got[COLUMN].iloc[1] == os.path.join(tmp, "images/class_1/img_1.png")
        assert got[COLUMN].iloc[0] == "/mnt/archive/img_0.png"

        broken = os.path.join(tmp, "broken.csv")
        write_csv(broken, 1000, missing_at=500)
        failures = []
        for reader in (read_applymap, DatasetAccess(Backend(broken)).get_dataframe):
            try:
                reader(broken) if reader is read_applymap else reader({}, 1, [COLUMN])
            except TypeError as e:
                failures.append(str(e))
        assert len(failures) == 2 and failures[0] == failures[1], failures

        times = {"read_csv": [], "applymap": [], "get_dataframe": []}
        for _ in range(ROUNDS):
            for name, run in (("read_csv", lambda: read_only(location)),
                              ("applymap", lambda: read_applymap(location)),
                              ("get_dataframe", ours)):
                start = time.perf_counter()
                run()
                times[name].append(time.perf_counter() - start)
        step = fix_step_times(location, access, read_only(location))

    best = {name: min(values) for name, values in times.items()}
    for name, values in times.items():
        print(f"  {name:14s} best {best[name] * 1000:8.1f} ms   median {statistics.median(values) * 1000:8.1f} ms")
    vs_read = best["get_dataframe"] / best["read_csv"]
    vs_applymap = best["applymap"] / best["get_dataframe"]
    print(f"get_dataframe / read_csv alone:     {vs_read:5.2f}x  (target <= 1.5x)")
    print(f"applymap baseline / get_dataframe:  {vs_applymap:5.2f}x  (target >= 4x)")
    applymap_step = step["applymap step"] - step["copy"]
    native_step = step["native step"] - step["copy"]
    print(f"path fixing alone: applymap {applymap_step * 1000:.1f} ms, native {native_step * 1000:.1f} ms: "
          f"{applymap_step / native_step:5.2f}x faster")
    print("results identical to the applymap baseline; a missing cell fails both with the same TypeError")


if __name__ == "__main__":
    main()
