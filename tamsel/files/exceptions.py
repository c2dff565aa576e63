"""Errors of the backend's file and repository services that are the user's to fix."""


class UserError(Exception):
    """A refusal whose message is meant for the user (a bad address, a missing tool, ...)."""
