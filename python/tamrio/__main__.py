"""``python -m tamrio``: the tamrio command (tamrio.cli)."""

import sys

from tamrio.cli import main

if __name__ == "__main__":
    sys.exit(main())
