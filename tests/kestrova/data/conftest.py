"""Fixtures of the data package's tests."""
import pytest


@pytest.fixture(scope="session")
def tf():
    import tensorflow as tf

    return tf
