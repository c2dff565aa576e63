import os
import weakref
from types import SimpleNamespace

import pytest
from django.db.models.deletion import ProtectedError
from django.db.models.signals import post_save

from tamsel.api import tasks
from tamsel.api.models import FileLink, Notebook, Project
from tamsel.api.models import project as project_module

pytestmark = pytest.mark.django_db


def make(name="p", owner="alice", **fields):
    return Project.all_objects.create(name=name, owner=owner, **fields)


def test_record_shape():
    names = [f.name for f in Project._meta.get_fields() if f.concrete]
    assert names == ["is_removed", "project_id", "name", "default_directory", "created", "updated", "owner"]
    assert Project._meta.pk.name == "project_id"
    assert Project._meta.db_table == "api_project"
    assert Project.GRANDFATHERED_OWNER == "any"
    assert Project.__module__ == "tamsel.api.models.project"
    members = [k for k in vars(Project) if k in
               {"__str__", "base_directory", "get_default", "is_user_authorized", "get_by_id"}]
    assert members == ["__str__", "base_directory", "get_default", "is_user_authorized", "get_by_id"]
    # A plain function reached through the class, not a class or static method.
    assert Project.get_default is vars(Project)["get_default"]


def test_module_binds_its_imports_and_connects_the_receiver():
    names = [k for k in vars(project_module) if not k.startswith("__")]
    assert names == ["dj_models", "pre_save", "post_save", "receiver", "SoftDeletableModel", "os", "Path",
                     "IS_CONTAINERIZED", "file_upload_dir", "DEFAULT_PROJECT_NAME", "DEFAULT_PROJECT_DIR",
                     "delete_path_async", "Project", "project_created_post"]
    assert project_module.delete_path_async is tasks.delete_path_async
    # Each entry is (lookup key, receiver or a weak reference to it, ...); the tail varies by release.
    live = [entry[1]() if isinstance(entry[1], weakref.ref) else entry[1] for entry in post_save.receivers]
    assert project_module.project_created_post in live


class TestDefaultProject:
    def test_the_lowest_key_wins_among_own_and_shared_defaults(self):
        shared = make(project_module.DEFAULT_PROJECT_NAME, owner="any")
        make(project_module.DEFAULT_PROJECT_NAME, owner="alice")
        assert Project.get_default("alice") == shared
        assert Project.get_default("bob") == shared

    @pytest.mark.parametrize("containerized", [False, True])
    def test_created_with_its_folder_when_missing(self, monkeypatch, scheduled, containerized):
        monkeypatch.setattr(project_module, "IS_CONTAINERIZED", containerized)
        make(project_module.DEFAULT_PROJECT_NAME, owner="bob")  # someone else's
        make("other", owner="alice")
        project = Project.get_default("alice")
        assert (project.name, project.owner) == (project_module.DEFAULT_PROJECT_NAME, "alice")
        assert project.default_directory == project_module.DEFAULT_PROJECT_DIR
        assert os.path.isdir(project_module.DEFAULT_PROJECT_DIR)
        assert os.path.isdir(project.base_directory) is True
        assert Project.all_objects.get(pk=project.pk) == project
        assert Project.get_default("alice") == project  # found, not made again
        assert scheduled == []

    def test_a_removed_default_is_not_found(self):
        old = make(project_module.DEFAULT_PROJECT_NAME, owner="alice", is_removed=True)
        assert Project.get_default("alice") != old

    def test_a_folder_that_cannot_be_made_stores_nothing(self, monkeypatch, tmp_path):
        blocker = tmp_path / "file"
        blocker.write_text("x")
        monkeypatch.setattr(project_module, "DEFAULT_PROJECT_DIR", str(blocker / "sub"))
        with pytest.raises(OSError):
            Project.get_default("alice")
        assert not Project.all_objects.exists()


class TestAccess:
    @pytest.mark.parametrize("false_id", [None, 0, ""])
    def test_a_false_id_is_refused(self, false_id):
        with pytest.raises(Exception, match="^no$") as info:
            Project.get_by_id(false_id, SimpleNamespace(username="alice"))
        assert type(info.value) is Exception

    @pytest.mark.parametrize("owner, user, found", [
        ("alice", "alice", True),
        ("alice", "bob", False),
        ("any", "bob", True),
    ])
    def test_get_by_id_answers_the_project_only_to_users_who_may_use_it(self, owner, user, found):
        project = make(owner=owner)
        answer = Project.get_by_id(project.pk, SimpleNamespace(username=user))
        assert answer == (project if found else None)

    @pytest.mark.parametrize("removed", [True, False])
    def test_a_removed_or_missing_project_is_not_found(self, removed):
        pk = make(is_removed=True).pk if removed else 12345
        with pytest.raises(Project.DoesNotExist):
            Project.get_by_id(pk, SimpleNamespace(username="alice"))

    def test_get_by_id_is_a_class_method_of_the_class_it_is_called_on(self):
        project = make(owner="any")
        assert Project.get_by_id.__self__ is Project
        assert Project.get_by_id(str(project.pk), object()) == project

    def test_the_shared_owner_does_not_read_the_user_name(self):
        assert make(owner="any").is_user_authorized(object()) is True
        assert make(owner="alice").is_user_authorized(SimpleNamespace(username="alice")) is True
        assert make(owner="alice").is_user_authorized(SimpleNamespace(username="Alice")) is False


def test_text_form_of_projects_and_notebooks():
    project = Project(name="alpha", project_id=7)
    assert str(project) == "alpha (7)"
    assert str(Project(name="alpha")) == "alpha (None)"
    assert str(Notebook(name="nb", notebook_id=3)) == "nb (3)"
    assert str(Notebook(name="nb")) == "nb (None)"


class TestFolders:
    def test_local_mode_never_touches_the_disk(self, local_mode, scheduled, tmp_path):
        folder = tmp_path / "mine"
        project = make(default_directory=str(folder))
        assert project.base_directory == str(folder)
        assert make(default_directory="").base_directory == ""
        project.is_removed = True
        project.save()
        assert not folder.exists() and scheduled == []

    def test_server_mode_creates_the_upload_folder_and_schedules_its_removal(self, server_mode, scheduled):
        from tamsel.settings import file_upload_dir

        project = make()
        upload = file_upload_dir(project.pk)
        assert project.base_directory == upload and os.path.isdir(upload)
        project.name = "renamed"
        project.save()
        assert scheduled == []
        project.delete()  # soft: sets the flag and saves
        assert scheduled == [("delete_path", tasks.delete_path, os.path.realpath(upload))]

    def test_server_mode_project_created_removed_only_gets_its_folder(self, server_mode, scheduled):
        project = make(is_removed=True)
        assert os.path.isdir(project.base_directory) and scheduled == []

    def test_server_mode_bulk_removal_sends_no_signal(self, server_mode, scheduled):
        project = make()
        Project.all_objects.filter(pk=project.pk).update(is_removed=True)
        assert os.path.isdir(project.base_directory) and scheduled == []

    def test_a_refused_removal_propagates_after_the_row_is_written(self, server_mode, scheduled, monkeypatch):
        project = make()
        outside = project_module.DEFAULT_PROJECT_DIR
        os.makedirs(outside)
        monkeypatch.setattr(Project, "base_directory", property(lambda self: outside))
        project.is_removed = True
        with pytest.raises(Exception, match="isn't available for deletion"):
            project.save()
        assert Project.all_objects.get(pk=project.pk).is_removed and scheduled == []


class TestDeletes:
    def test_notebooks_protect_their_project(self):
        project = make()
        Notebook.all_objects.create(project=project, name="nb")
        with pytest.raises(ProtectedError):
            project.delete(soft=False)
        assert Project.all_objects.filter(pk=project.pk).exists()

    def test_deleting_a_link_empties_the_notebooks_link(self):
        link = FileLink.objects.create(resource_locator="/x.ipynb")
        notebook = Notebook.all_objects.create(project=make(), name="nb", filelink=link)
        link.delete()
        notebook.refresh_from_db()
        assert notebook.filelink is None

    def test_soft_removal_hides_notebooks(self):
        notebook = Notebook.all_objects.create(project=make(), name="nb")
        notebook.delete()
        assert not Notebook.available_objects.exists() and Notebook.all_objects.get().is_removed
