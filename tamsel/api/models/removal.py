"""The removal of a project's folder, while its request may still take it back."""
from django.db import models

from tamsel.api.models.project import Project


class PendingRemoval(models.Model):
    """Written in the transaction that removes a project, when the removal of its folder is
    published after the commit. Whoever deletes it first decides the outcome: the request's
    put-back (the publish failed; the project is restored and the answer is 503) or the worker
    (it is about to remove the folder; a put-back that then finds nothing lets the removal stand).
    """

    project = models.OneToOneField(Project, primary_key=True, on_delete=models.CASCADE, related_name="+")
    created = models.DateTimeField(auto_now_add=True)
