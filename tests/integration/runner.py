#!/usr/bin/env python3
"""Run one integration test file in a private network namespace.

    python3 tests/integration/runner.py tests/integration/test_xxx.py [-k PATTERN ...]

The runner first re-executes itself under `unshare --net` (needs root) and
brings up loopback there, with one address outside 127.0.0.0/8.  Abstract
Unix socket names and UDP ports live per network namespace, so every test
file gets its own agent address and test files can run in parallel.  It then runs the file's unittest cases verbosely.

Exit status: 0 all passed, 1 failures/errors, 77 every test was skipped
(suitable for ctest's SKIP_RETURN_CODE), 2 bad usage.
"""
from __future__ import annotations

import argparse
import faulthandler
import importlib.util
import os
import subprocess
import sys
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent          # tests/integration
REPO = HERE.parent.parent
NETNS_MARK = "VELKOR_TEST_NETNS"
SKIPPED_ALL = 77


def find_test_file(name: str) -> Path:
    """Accept a path relative to the cwd, the repo root or this directory."""
    for base in (Path.cwd(), REPO, HERE):
        path = (base / name).resolve()
        if path.is_file():
            return path
    raise SystemExit(f"runner: test file not found: {name}")


def enter_namespace() -> None:
    """Re-exec inside a new network namespace (once; the marker stops loops)."""
    if os.environ.get(NETNS_MARK) == "inside":
        return
    env = dict(os.environ, **{NETNS_MARK: "inside"})
    cmd = ["unshare", "--net", "--", sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]]
    try:
        os.execvpe("unshare", cmd, env)
    except OSError as e:
        raise SystemExit(f"runner: cannot start unshare: {e}")


# An address outside 127.0.0.0/8 on the namespace's loopback: a connection
# to it comes from it, so a local server sees a client that is not on
# loopback (support.phprun.non_loopback_ipv4).
OUTSIDE_ADDRESS = "192.0.2.10"


def loopback_up() -> None:
    for cmd in (["ip", "link", "set", "lo", "up"], ["ip", "addr", "add", f"{OUTSIDE_ADDRESS}/32", "dev", "lo"]):
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            raise SystemExit(f"runner: '{' '.join(cmd)}' failed: {res.stderr.strip()}")
    os.environ["VELKOR_OUTSIDE_ADDRESS"] = OUTSIDE_ADDRESS


def load_module(path: Path):
    found = importlib.util.spec_from_file_location(path.stem, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[path.stem] = module
    found.loader.exec_module(module)
    return module


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("test_file")
    parser.add_argument("-k", dest="patterns", action="append", default=None,
                        help="only run tests whose name matches (unittest -k semantics)")
    opts = parser.parse_args()
    path = find_test_file(opts.test_file)

    enter_namespace()
    loopback_up()
    faulthandler.enable()
    sys.path.insert(0, str(HERE))

    loader = unittest.TestLoader()
    if opts.patterns:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in opts.patterns]
    suite = loader.loadTestsFromModule(load_module(path))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun == 0 or len(result.skipped) == result.testsRun:
        return SKIPPED_ALL
    return 0


if __name__ == "__main__":
    sys.exit(main())
