"""The front-end server's routes and its launcher."""
