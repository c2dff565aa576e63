#!/usr/bin/env python
"""The backend's command line: migrate, runserver, dev_queue_worker, ..."""
import os
import sys

from kshared import env


# Django reads the settings module inside its own command handling, which prints a traceback for
# whatever escapes: a wrong setting ends the command here instead, with its one line.
@env.exit_on_error
def main():
    os.environ.setdefault("DJANGO_SETTINGS_MODULE", "tamsel.settings")
    from django.core.management import execute_from_command_line

    if os.environ["DJANGO_SETTINGS_MODULE"] == "tamsel.settings":
        from tamsel.settings import prepare_data_dir

        prepare_data_dir()
        if sys.argv[1:2] == ["runserver"]:
            import django

            django.setup()
            from tamsel.api.apps import warn_without_token

            warn_without_token()

    execute_from_command_line(sys.argv)


if __name__ == "__main__":
    main()
