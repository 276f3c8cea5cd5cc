"""python -m plova.batch: the plova-batch command."""

import sys

from plova.batch.cli import main

# Run, not imported (a tool that imports every module of the package).
if __name__ == "__main__":
    sys.exit(main())
