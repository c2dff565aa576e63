"""What the Makefile decides by itself: the sanitized run's worker count."""
import re
import subprocess

import pytest

import served

GB = 1024 * 1024  # in kB, as /proc/meminfo counts


def planned_workers(tmp_path, *arguments, **env):
    """The worker count of `make test` (a dry run), the memory available being what `env`'s
    MEMINFO file says."""
    # Make's variables of the make running these tests (`make test SANITIZE=1 JOBS=4` puts them
    # into the environment) are not this one's.
    environment = {name: value for name, value in served.clean_environment(tmp_path, **env).items()
                   if name not in ("JOBS", "SANITIZE", "MEMINFO") or name in env}
    # A dry run: nothing is built, written or run.
    done = subprocess.run(["make", "-n", "test", *arguments], cwd=served.ROOT, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return int(re.search(r"-m pytest -n (\d+) ", done.stdout).group(1))


def cores(tmp_path):
    return int(subprocess.run(["nproc"], env=served.clean_environment(tmp_path), capture_output=True, text=True,
                              check=True).stdout)


@pytest.mark.parametrize("available_gb, workers", [(0.5, 1), (3.9, 1), (8.1, 2), (22.6, 5), (1000, "cores")])
def test_the_sanitized_run_takes_as_many_workers_as_the_memory_holds(tmp_path, available_gb, workers):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemTotal:       {2000 * GB} kB\nMemFree:        {GB} kB\n"
                       f"MemAvailable:   {int(available_gb * GB)} kB\n")
    expected = cores(tmp_path) if workers == "cores" else min(workers, cores(tmp_path))
    assert planned_workers(tmp_path, "SANITIZE=1", f"MEMINFO={meminfo}") == expected


@pytest.mark.parametrize("given", [["JOBS=3"], []], ids=["argument", "environment"])
def test_jobs_given_is_taken_as_it_is(tmp_path, given):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemAvailable:   {GB // 2} kB\n")
    env = {} if given else {"JOBS": "3"}
    assert planned_workers(tmp_path, "SANITIZE=1", f"MEMINFO={meminfo}", *given, **env) == 3


def test_the_unsanitized_run_takes_one_worker_a_core(tmp_path):
    meminfo = tmp_path / "meminfo"
    meminfo.write_text(f"MemAvailable:   {GB // 2} kB\n")
    assert planned_workers(tmp_path, f"MEMINFO={meminfo}") == cores(tmp_path)
