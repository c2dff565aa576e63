import ntpath
import os
import platform
import types
from pathlib import Path

import pytest

from tamsel import settings
from tamsel.files import paths
from tamsel.files.paths import PathNotAvailable, translate_path_from_user

PROJECT = 7


def test_module_shape():
    names = [k for k in vars(paths) if not k.startswith("__")]
    assert names == ["os", "Path", "IS_CONTAINERIZED", "file_upload_dir", "translate_path_from_user",
                     "PathNotAvailable", "translate_path_from_user_enterprise", "translate_path_from_user_local",
                     "_resolve_dir"]
    assert PathNotAvailable.__bases__ == (Exception,)
    assert PathNotAvailable.__module__ == "tamsel.files.paths"


@pytest.mark.parametrize("path, project_id, text", [
    ("/etc/hosts", 12, "Path /etc/hosts isn't available for project 12."),
    ("../x", "p", "Path ../x isn't available for project p."),
])
def test_refusal_message(path, project_id, text):
    err = PathNotAvailable(path, project_id)
    assert err.args == (text,)
    assert str(err) == text


class TestServerMode:
    @pytest.fixture(autouse=True)
    def mode(self, server_mode):
        pass

    @pytest.fixture
    def upload(self):
        return settings.file_upload_dir(PROJECT)

    @pytest.mark.parametrize("given, expected", [
        ("", ""),
        ("a/b", "a/b"),
        ("a/./b//c/", "a/b/c"),
        ("a/../b", "b"),
        ("{upload}", ""),
        ("{upload}/x/../y", "y"),
    ])
    def test_paths_inside_the_upload_folder(self, upload, given, expected):
        result = translate_path_from_user(given.format(upload=upload), PROJECT)
        assert result == os.path.normpath(os.path.join(upload, expected))
        assert os.path.isdir(upload)

    @pytest.mark.parametrize("given", [
        "..",
        "../x",
        "a/../../x",
        "{upload}/../x",
        "{upload}0/x",  # a sibling whose name extends the upload folder's
        "/etc/hosts",
    ])
    def test_paths_outside_are_refused_and_the_folder_still_made(self, upload, given):
        given = given.format(upload=upload)
        with pytest.raises(PathNotAvailable) as caught:
            translate_path_from_user(path=given, project_id=PROJECT)
        assert str(caught.value) == f"Path {given} isn't available for project {PROJECT}."
        assert os.path.isdir(upload)

    def test_a_link_inside_cannot_lead_outside(self, upload, tmp_path):
        outside = tmp_path / "outside"
        (outside / "inner").mkdir(parents=True)
        os.makedirs(upload, exist_ok=True)
        os.symlink(outside, os.path.join(upload, "out"))
        os.mkdir(os.path.join(upload, "real"))
        os.symlink(os.path.join(upload, "real"), os.path.join(upload, "in"))
        for given in ("out", "out/inner", os.path.join(upload, "out", "inner")):
            with pytest.raises(PathNotAvailable):
                translate_path_from_user(given, PROJECT)
        # A link that stays inside is fine, and the path comes back as the user knows it.
        assert translate_path_from_user("in/x", PROJECT) == os.path.join(upload, "in", "x")

    def test_an_upload_folder_that_cannot_be_made_fails_before_the_path_is_looked_at(self, upload):
        os.makedirs(os.path.dirname(upload))
        Path(upload).write_text("a file where the folder belongs")
        with pytest.raises(OSError):
            translate_path_from_user("x", PROJECT)


class TestLocalMode:
    @pytest.fixture(autouse=True)
    def home(self, local_mode, tmp_path, monkeypatch):
        home = tmp_path / "home"
        home.mkdir()
        monkeypatch.setenv("HOME", str(home))
        return str(home)

    @pytest.mark.parametrize("given, expected", [
        ("/no/such/place", "/no/such/place"),
        ("/a/../b", "/a/../b"),
        ("~/models", "{home}/models"),
        ("models", "{home}/models"),
        ("", "{home}/"),
        ("~", "{home}"),
    ])
    def test_translation(self, home, given, expected):
        assert translate_path_from_user(given, PROJECT) == expected.format(home=home)

    def test_a_failing_expansion_gives_the_home_folder(self, home, monkeypatch):
        def broken():
            raise OSError("no platform")

        monkeypatch.setattr(platform, "system", broken)
        assert paths._resolve_dir("~/x", PROJECT) == ""
        assert translate_path_from_user("~/x", PROJECT) == home + "/"


class FakeShell:
    """Stands in for the Windows shell's folder lookup."""

    def __init__(self, folder, result=0):
        self.folder = folder
        self.result = result
        self.calls = []

    def SHGetFolderPathW(self, *args):
        self.calls.append(args)
        if self.result == 0:
            args[-1].value = self.folder
        return self.result


class TestWindows:
    @pytest.fixture
    def shell(self, local_mode, monkeypatch):
        import ctypes

        shell = FakeShell("D:\\Mine\\Documents")
        monkeypatch.setattr(platform, "system", lambda: "Windows")
        monkeypatch.setattr(ctypes, "windll", types.SimpleNamespace(shell32=shell), raising=False)
        monkeypatch.setattr(paths, "os", types.SimpleNamespace(path=ntpath, makedirs=os.makedirs))
        monkeypatch.setenv("USERPROFILE", "C:\\Users\\ann")
        return shell

    @pytest.mark.parametrize("given, expected", [
        ("~/Documents/models", "D:\\Mine\\Documents\\models"),
        ("~\\Documents\\models", "D:\\Mine\\Documents\\models"),
        ("~/models", "C:\\Users\\ann\\models"),
        ("C:\\data", "C:\\data"),
    ])
    def test_shortcuts(self, shell, given, expected):
        assert translate_path_from_user(given, PROJECT) == expected

    def test_documents_lookup_arguments(self, shell):
        paths._resolve_dir("~/Documents", PROJECT)
        (hwnd, folder, token, flags, buf), = shell.calls
        assert (hwnd, folder, token, flags) == (0, 5, 0, 0)
        assert len(buf) == 260

    def test_a_failed_lookup_falls_back_to_the_home_folders_documents(self, shell):
        shell.result = -2147467259  # E_FAIL
        assert paths._resolve_dir("~/Documents/m", PROJECT) == "C:\\Users\\ann\\Documents\\m"

    @pytest.mark.parametrize("given, expected", [("models", "models"), ("", ".")])
    def test_names_without_shortcut_join_the_home_folder(self, shell, given, expected):
        assert paths._resolve_dir(given, PROJECT) == expected
        assert translate_path_from_user(given, PROJECT) == ntpath.join(Path.home(), expected)
