"""The tamrio command, run as a user runs it: a process of its own."""

import subprocess
import sys


def tamrio(*arguments, cwd, **options):
    return subprocess.run([sys.executable, "-m", "tamrio", *map(str, arguments)], cwd=cwd,
                          capture_output=True, text=True, timeout=300, **options)
