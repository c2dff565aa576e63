import errno
import logging
import os
from types import SimpleNamespace

import pytest

from tamsel.api import tasks


@pytest.fixture
def area(backend_folders):
    """The upload folder of project 1, a file in it, and a neighbour project's folder."""
    upload = backend_folders / "1" / "upload"
    (upload / "sub").mkdir(parents=True)
    (upload / "sub" / "f.txt").write_text("x")
    (backend_folders / "1" / "beside.txt").write_text("x")
    (backend_folders / "2" / "upload").mkdir(parents=True)
    return backend_folders


def test_module_binds_its_names_in_order():
    names = [k for k in vars(tasks) if not k.startswith("__")]
    assert names == ["os", "shutil", "Celery", "run_async", "file_upload_dir", "IS_CONTAINERIZED",
                     "work_in_celery", "logging", "logger", "app", "_rm_rf", "is_subdir", "delete_path",
                     "delete_path_async", "delete_path_task"]
    assert tasks.logger.name == "tamsel.api.tasks"
    assert tasks.delete_path_task.name == "delete_path"


class TestServerModeArea:
    @pytest.mark.parametrize("relative", [
        "1/upload",
        "1/upload/sub",
        "1/upload/sub/f.txt",
        "1/beside.txt",
        "1/upload/../upload/sub",
        "1/upload/sub/../../beside.txt",
    ])
    def test_inside_the_projects_area_is_scheduled(self, server_mode, scheduled, area, relative):
        path = os.path.join(area, relative)
        assert tasks.delete_path_async(1, path) is None
        assert scheduled == [("delete_path", tasks.delete_path, os.path.realpath(path))]

    @pytest.mark.parametrize("relative", [
        "1",            # the area itself
        ".",            # every project's folder
        "2/upload",     # another project's
        "1/upload/../../2/upload",
        "..",
    ])
    def test_outside_is_refused(self, server_mode, scheduled, area, relative):
        path = os.path.join(area, relative)
        with pytest.raises(Exception) as info:
            tasks.delete_path_async(1, path)
        assert type(info.value) is Exception
        assert str(info.value) == f"'{path}' isn't available for deletion"
        assert scheduled == []

    @pytest.mark.parametrize("target", ["outside", "1/upload/sub", "2/upload", "outside/f.txt"])
    def test_a_link_named_is_scheduled_as_the_link_itself(self, server_mode, scheduled, area, tmp_path, target):
        # Never what it leads to: the removal takes a link to a file alone, and leaves a link to a
        # folder (and fails).
        (tmp_path / "outside").mkdir()
        (tmp_path / "outside" / "f.txt").write_text("x")
        link = area / "1" / "upload" / "link"
        link.symlink_to(tmp_path / target if target.startswith("outside") else area / target)
        tasks.delete_path_async(1, str(link))
        assert scheduled == [("delete_path", tasks.delete_path, str(link))]

    @pytest.mark.parametrize("target, allowed", [("outside", False), ("1/upload/sub", True)])
    def test_a_link_on_the_way_counts_where_it_leads(self, server_mode, scheduled, area, tmp_path, target, allowed):
        (tmp_path / "outside").mkdir()
        real = tmp_path / "outside" if target == "outside" else area / target
        (real / "x").write_text("x")
        link = area / "1" / "upload" / "link"
        link.symlink_to(real)
        if allowed:
            tasks.delete_path_async(1, str(link / "x"))
            assert scheduled == [("delete_path", tasks.delete_path, os.path.realpath(real / "x"))]
        else:
            with pytest.raises(Exception, match="isn't available for deletion"):
                tasks.delete_path_async(1, str(link / "x"))
            assert scheduled == []

    def test_a_relative_path_is_taken_from_the_current_folder(self, server_mode, scheduled, area, monkeypatch):
        monkeypatch.chdir(area / "1" / "upload")
        tasks.delete_path_async(1, "sub")
        assert scheduled == [("delete_path", tasks.delete_path, os.path.realpath(area / "1" / "upload" / "sub"))]

    @pytest.mark.parametrize("containerized", [True, False])
    def test_a_missing_path_is_no_error_in_either_mode(self, monkeypatch, scheduled, tmp_path, containerized):
        monkeypatch.setattr(tasks, "IS_CONTAINERIZED", containerized)
        assert tasks.delete_path_async(1, "/definitely/not/there") is None
        assert scheduled == []


def test_local_mode_schedules_any_existing_path_as_given(local_mode, scheduled, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "x").mkdir()
    tasks.delete_path_async(1, "x")
    tasks.delete_path_async("any id", str(tmp_path))
    assert scheduled == [("delete_path", tasks.delete_path, "x"), ("delete_path", tasks.delete_path, str(tmp_path))]


@pytest.mark.parametrize("child, parent, expected", [
    ("/a/b", "/a", True),
    ("/a/b/c", "/a", True),
    ("/a", "/a", False),
    ("/ab", "/a", False),
    ("/a/b", "/a/", False),   # a parent not in normal form never matches
    ("/", "/a", False),
])
def test_is_subdir(tmp_path, child, parent, expected):
    for p in (child, parent):
        os.makedirs(str(tmp_path) + p, exist_ok=True)
    base = str(tmp_path)
    assert tasks.is_subdir(base + child, base + parent if parent != "/a/" else base + "/a/") is expected


@pytest.mark.parametrize("child, parent, error", [
    ("relative", "/abs", ValueError),
    ("{tmp}/missing", "{tmp}", FileNotFoundError),
])
def test_is_subdir_errors(tmp_path, child, parent, error):
    with pytest.raises(error):
        tasks.is_subdir(child.format(tmp=tmp_path), parent.format(tmp=tmp_path))


class TestWorker:
    @pytest.mark.parametrize("kind", ["folder", "file", "link to a file"])
    def test_removes_and_logs(self, local_mode, tmp_path, caplog, kind):
        path = tmp_path / "target"
        if kind == "folder":
            (path / "deep").mkdir(parents=True)
            (path / "deep" / "f").write_text("x")
        elif kind == "file":
            path.write_text("x")
        else:
            (tmp_path / "kept").write_text("x")
            path.symlink_to(tmp_path / "kept")
        with caplog.at_level(logging.INFO, logger="tamsel.api.tasks"):
            assert tasks.delete_path(None, None, str(path)) is None
        assert not os.path.lexists(path)
        assert kind != "link to a file" or (tmp_path / "kept").read_text() == "x"
        assert [(r.name, r.levelname, r.getMessage()) for r in caplog.records] == \
            [("tamsel.api.tasks", "INFO", f"Removed dataset at {path}")]

    def test_a_vanished_path_is_skipped_quietly(self, local_mode, tmp_path, caplog):
        with caplog.at_level(logging.INFO):
            tasks.delete_path(None, None, str(tmp_path / "gone"))
        assert caplog.records == []

    @pytest.mark.parametrize("remove", [lambda path: tasks.delete_path(None, None, path), tasks._rm_rf])
    def test_a_link_to_a_folder_fails_the_removal_and_stays(self, local_mode, tmp_path, caplog, remove):
        (tmp_path / "real").mkdir()
        (tmp_path / "real" / "f").write_text("x")
        (tmp_path / "link").symlink_to(tmp_path / "real")
        with caplog.at_level(logging.INFO, logger="tamsel.api.tasks"), pytest.raises(OSError) as info:
            remove(str(tmp_path / "link"))
        assert info.value.errno == errno.ELOOP and info.value.filename == str(tmp_path / "link")
        assert (tmp_path / "link").is_symlink() and (tmp_path / "real" / "f").exists()
        assert caplog.records == []

    def test_server_mode_repeats_the_test_on_the_real_path(self, server_mode, scheduled, area, tmp_path, caplog):
        # Tested and scheduled while the folder was real; a link planted in its place later
        # must not lead the removal elsewhere.
        victim = tmp_path / "victim"
        (victim / "keep").mkdir(parents=True)
        sub = area / "1" / "upload" / "sub"
        tasks.delete_path_async(1, str(sub))
        (_, _, target), = scheduled
        os.rename(sub, area / "1" / "moved")
        sub.symlink_to(victim)
        with pytest.raises(OSError) as info:
            tasks.delete_path(None, None, target)
        assert info.value.errno == errno.ELOOP
        assert (victim / "keep").is_dir() and sub.is_symlink()

    @pytest.mark.parametrize("relative, removed", [
        ("1/upload", True),
        ("1/upload/sub/f.txt", True),
        ("1/beside.txt", True),
        ("1", False),            # a project's own folder
        (".", False),            # the upload root
        ("notes/x", False),      # a folder under the root that is no project's
        ("01/x", False),         # nor is this, though int() would read it as project 1
        ("../outside", False),
    ])
    def test_server_mode_removes_only_inside_some_projects_folder(self, server_mode, area, tmp_path, caplog,
                                                                    relative, removed):
        (area / "notes").mkdir()
        (area / "notes" / "x").write_text("x")
        (area / "01").mkdir()
        (area / "01" / "x").write_text("x")
        (tmp_path / "outside").mkdir()
        path = os.path.realpath(area / relative)
        if removed:
            tasks.delete_path(None, None, path)
            assert not os.path.exists(path)
        else:
            # A refusal is logged and ends the task: nothing is raised that a retry could act on.
            with caplog.at_level(logging.WARNING, logger="tamsel.api.tasks"):
                assert tasks.delete_path(None, None, path) is None
            assert os.path.exists(path)
            assert [r.levelname for r in caplog.records] == ["WARNING"] and path in caplog.text

    def test_server_mode_refuses_a_folder_name_that_is_no_utf8(self, server_mode, area, monkeypatch):
        # A lone surrogate stands for a byte that is no UTF-8: no project id, and no C string.
        # The warning is kept here: a log line with such text cannot cross to a test worker.
        (area / "\udcff1").mkdir()
        (area / "\udcff1" / "x").write_text("x")
        path = os.path.join(area, "\udcff1", "x")
        warnings = []
        monkeypatch.setattr(tasks, "logger", SimpleNamespace(warning=lambda *args: warnings.append(args)))
        assert tasks.delete_path(None, None, path) is None
        assert os.path.exists(path)
        assert [args[1] for args in warnings] == [path]

    def test_the_task_runs_the_worker_function_through_the_queue_glue(self, local_mode, tmp_path):
        from tamsel.celery import app

        (tmp_path / "t").mkdir()
        app.tasks["delete_path"].apply(args=[str(tmp_path / "t")], throw=True)
        assert not (tmp_path / "t").exists()


def test_run_async_runs_eager_tasks_in_the_caller(local_mode, tmp_path, monkeypatch):
    from tamsel import settings

    monkeypatch.setattr(settings, "CELERY_TASK_ALWAYS_EAGER", True)
    (tmp_path / "t").write_text("x")
    tasks.delete_path_async(1, str(tmp_path / "t"))
    assert not (tmp_path / "t").exists()
