"""The backend's records: projects and notebooks (native), file links, datasets and models, and the
removals of projects' folders that a request may still take back."""
from tamsel.api.models.project import Project
from tamsel.api.models.records import Dataset, FileLink, Model
from tamsel.api.models.removal import PendingRemoval

# The notebook module imports Project and FileLink from this package, so it comes last.
from tamsel.api.models.notebook import Notebook

__all__ = ["Project", "Notebook", "FileLink", "Dataset", "Model", "PendingRemoval"]
