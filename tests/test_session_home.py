"""The tests keep out of the real home folder: the session, its children and the settings read
before the session's own HOME was set all point into a temporary folder."""
import os
import pwd
import tempfile


def real_home():
    return os.path.realpath(pwd.getpwuid(os.getuid()).pw_dir)


def inside(path, folder):
    return os.path.commonpath([os.path.realpath(path), folder]) == folder


def test_the_session_and_its_children_have_a_home_of_their_own(fresh_python):
    home = os.environ["HOME"]
    assert inside(home, os.path.realpath(tempfile.gettempdir())) and not inside(home, real_home())
    assert fresh_python("import os; print(os.path.expanduser('~'))").stdout.strip() == home


def test_the_backends_folders_are_not_in_the_real_home():
    from tamsel import settings

    folders = {name: getattr(settings, name) for name in ("DATA_DIR", "TF_HUB_CACHE_DIR", "DEFAULT_PROJECT_DIR",
                                                          "FILE_UPLOAD_ROOT")}
    assert not {name: path for name, path in folders.items() if inside(path, real_home())}
