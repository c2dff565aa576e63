import sys

from tools.runner.cli import main

sys.exit(main())
