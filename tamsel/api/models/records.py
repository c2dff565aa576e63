"""The backend's other records: file links, datasets and models.

Projects and notebooks are native modules of this package; these three are what they and the
REST representations link to.
"""
from django.db import models
from model_utils.managers import SoftDeletableManager
from model_utils.models import SoftDeletableModel

from tamsel.api.models.project import Project


class FileLink(models.Model):
    """Where a notebook's file lives."""

    resource_locator = models.TextField(blank=True, default="")

    def __str__(self):
        return self.resource_locator


class Dataset(SoftDeletableModel):
    dataset_id = models.AutoField(primary_key=True)
    project = models.ForeignKey(Project, related_name="datasets", on_delete=models.PROTECT)
    name = models.CharField(max_length=1000)
    created = models.DateTimeField(auto_now_add=True)
    modified = models.DateTimeField(auto_now=True)
    # The dataset's CSV file; the kernel reads it.
    location = models.CharField(max_length=4096, blank=True, default="")
    status = models.CharField(max_length=100, blank=True, default="")
    source_url = models.CharField(max_length=4096, blank=True, default="")
    exists_on_disk = models.BooleanField(default=True)
    is_kestrova_sourced = models.BooleanField(default=False)
    type = models.CharField(max_length=100, blank=True, default="")

    def __str__(self):
        return f"{self.name} ({self.dataset_id})"


class _WithoutDocuments(SoftDeletableManager):
    """The models that are not removed, their documents left in the database until read."""

    def get_queryset(self):
        return super().get_queryset().defer("document")


class Model(SoftDeletableModel):
    # The default manager, and so the one behind `project.models` and `dataset.models`: a write
    # that answers with its project or dataset must not read every model's whole document (many
    # megabytes each) while it holds the write lock.
    objects = _WithoutDocuments()

    model_id = models.AutoField(primary_key=True)
    project = models.ForeignKey(Project, related_name="models", on_delete=models.PROTECT)
    name = models.CharField(max_length=1000)
    created = models.DateTimeField(auto_now_add=True)
    updated = models.DateTimeField(auto_now=True)
    saved_by = models.CharField(max_length=1000, blank=True, default="")
    location = models.CharField(max_length=4096, blank=True, null=True, default=None)
    saved_version_location = models.CharField(max_length=4096, blank=True, null=True, default=None)
    datasets = models.ManyToManyField(Dataset, related_name="models", blank=True)
    # The model's whole document (its graph under "graphSettings"), read and written by the kernel.
    document = models.JSONField(default=dict, blank=True)

    def __str__(self):
        return f"{self.name} ({self.model_id})"
