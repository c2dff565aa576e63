"""The backend web service."""
