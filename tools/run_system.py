"""`make run`'s runner, by its path: `tools/run_system.py [PROCFILE]` is `python -m tools.runner`."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from tools.runner.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
