import os

import hostile
import pytest

from tamsel.files.models import model_folder
from tamsel.files.models.model_folder import get_contents


def test_module_shape():
    assert [k for k in vars(model_folder) if not k.startswith("__")] == ["os", "get_contents"]


def test_missing_and_non_folders(tmp_path):
    assert get_contents(str(tmp_path / "missing")) is None
    (tmp_path / "f").write_text("x")
    with pytest.raises(ValueError) as caught:
        get_contents(root=str(tmp_path / "f"))
    assert str(caught.value) == f"{tmp_path / 'f'} isn't a directory"


def test_folders_are_never_entries(tmp_path):
    assert get_contents(str(tmp_path)) == []
    (tmp_path / "a" / "b").mkdir(parents=True)
    (tmp_path / "c").mkdir()
    assert get_contents(str(tmp_path)) == []


def test_listing_follows_the_walk(tmp_path):
    (tmp_path / "model.json").write_bytes(b"abc")
    (tmp_path / "sub" / "deeper").mkdir(parents=True)
    (tmp_path / "sub" / "empty").write_bytes(b"")
    (tmp_path / "sub" / "deeper" / "w.bin").write_bytes(b"\0" * 1000)
    listing = get_contents(str(tmp_path))
    assert [list(entry) for entry in listing] == [["path", "size"]] * 3
    assert listing == [
        {"path": os.path.join(str(tmp_path), "model.json"), "size": 3},
        {"path": os.path.join(str(tmp_path), "sub", "empty"), "size": 0},
        {"path": os.path.join(str(tmp_path), "sub", "deeper", "w.bin"), "size": 1000},
    ]


def test_a_relative_root_gives_relative_paths(tmp_path, monkeypatch):
    (tmp_path / "m").mkdir()
    (tmp_path / "m" / "f").write_bytes(b"12")
    monkeypatch.chdir(tmp_path)
    assert get_contents("./m") == [{"path": "./m/f", "size": 2}]


def test_entries_that_cannot_be_sized_are_left_out(tmp_path):
    outside = tmp_path / "outside.bin"
    outside.write_bytes(b"12345")
    root = tmp_path / "m"
    (root / "sub").mkdir(parents=True)
    (root / "a").write_bytes(b"1")
    (root / "sub" / "b").write_bytes(b"22")
    os.symlink(tmp_path / "missing", root / "dangling")
    os.symlink(root / "sub" / "loop", root / "sub" / "loop")
    os.symlink(outside, root / "sub" / "outside")  # a link to a file outside: listed with its size
    os.symlink(tmp_path, root / "sub" / "up")  # a link to a folder: not entered, not listed
    listing = get_contents(str(root))
    assert sorted((os.path.relpath(e["path"], root), e["size"]) for e in listing) == [
        ("a", 1), (os.path.join("sub", "b"), 2), (os.path.join("sub", "outside"), 5)]


def test_a_tree_deeper_than_recursion_goes_is_listed(tmp_path, deep_trees):
    deep_trees(str(tmp_path / "m"), 1500)
    (tmp_path / "m" / "top.bin").write_bytes(b"123")
    listing = get_contents(str(tmp_path / "m"))
    assert listing == [
        {"path": os.path.join(str(tmp_path / "m"), "top.bin"), "size": 3},
        {"path": os.path.join(str(tmp_path / "m"), *["d"] * 1500, "bottom.txt"), "size": 0},
    ]


@pytest.mark.parametrize("kind", [str, bytes])
def test_paths_keep_the_roots_type(tmp_path, kind):
    (tmp_path / "f").write_bytes(b"12")
    root, name = (str(tmp_path), "f") if kind is str else (os.fsencode(tmp_path), b"f")
    assert get_contents(root) == [{"path": os.path.join(root, name), "size": 2}]


def test_no_reference_is_kept(tmp_path):
    (tmp_path / "f").write_bytes(b"1")
    root = str(tmp_path)
    assert hostile.leaked(lambda: get_contents(root), root) == [0]
    missing = str(tmp_path / "missing")
    assert hostile.leaked(lambda: get_contents(missing), missing) == [0]
