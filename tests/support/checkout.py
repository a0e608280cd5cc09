"""Where the checkout keeps what the tests read and run."""

import os
import pathlib

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ROOT / "tools"
SUPPORT = ROOT / "tests" / "support"
EXAMPLES = ROOT / "examples"
# Under tools/run-sanitized: instrumented code runs many times slower, so the
# long runs take fewer rounds, and freed memory waits in the sanitizer's
# quarantine, so the RSS says nothing about leaks.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
