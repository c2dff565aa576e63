"""The kernel's web application."""
