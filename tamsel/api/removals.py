"""When a project's folder may be removed: only while the project is removed.

A request that removes a project publishes the removal of its folder after its commit. Should
the broker fail, the request puts the project back and answers 503, yet a publish that timed out
may still reach the queue once the broker thaws. So the worker asks, just before it removes a
project's folder, whether the project is still removed; and the request and the worker settle
through the project's PendingRemoval, in the database's write transactions, which of them came
first: a put-back that finds the worker already at work lets the removal stand and says so.
"""
import logging

from django.db import DatabaseError, transaction

from tamsel.api.models import PendingRemoval, Project

logger = logging.getLogger(__name__)

# SQLite's integers are signed 64-bit: a larger id names no project.
_MAX_ID = 2**63 - 1


def is_refusal(exc, folder):
    """Whether `exc` is the removal's refusal of `folder` (delete_path_async's): the folder no
    longer stands where the project's folder does, and is not the project's to remove. Any other
    error, a bare Exception among them, is not."""
    return type(exc) is Exception and exc.args == (f"'{folder}' isn't available for deletion",)


def fields_of(project):
    """The project's stored values, as a put-back restores them."""
    return {field.attname: getattr(project, field.attname) for field in Project._meta.concrete_fields
            if not field.primary_key}


def hold(project_id):
    """Inside the write that removes the project: its request may take the removal back until
    the worker claims it."""
    PendingRemoval.objects.get_or_create(project_id=project_id)


def put_back(project_id, fields):
    """The request's undo, in a write transaction: the project as it was before its removal, and
    True; or False, the removal standing, when the worker has claimed it already."""
    taken, _ = PendingRemoval.objects.filter(project_id=project_id).delete()
    if not taken:
        logger.warning("The removal of project %s is already under way; it stands", project_id)
        return False
    Project.all_objects.filter(pk=project_id).update(**fields)
    return True


def claim(project_id):
    """For the worker, just before it removes the folder of project `project_id`: None when it
    may (the project is removed, and its request can no longer put it back), else why not."""
    if project_id > _MAX_ID:
        return f"project {project_id} does not exist"
    try:
        with transaction.atomic():
            removed = Project.all_objects.filter(pk=project_id).values_list("is_removed", flat=True).first()
            if removed is None:
                return f"project {project_id} does not exist"
            if not removed:
                return f"project {project_id} is not removed (its removal was taken back)"
            PendingRemoval.objects.filter(project_id=project_id).delete()
    except DatabaseError as exc:
        return f"whether project {project_id} is still removed cannot be read ({exc})"
    return None
