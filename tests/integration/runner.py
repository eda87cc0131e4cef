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
    result = unittest.TextTestRunner(verbosity=2, resultclass=LoadAwareResult).run(suite)
    if not result.wasSuccessful() and not passes_when_repeated(result):
        return 1
    if result.testsRun == 0 or len(result.skipped) == result.testsRun:
        return SKIPPED_ALL
    return 0


# The module waits only briefly for the agent's answers (100 ms of silence
# on the stream). On a loaded machine the fake agent, a Python thread in the
# test's process, now and then answers later than that, and the module
# rightly goes on without the answer. A test that failed while the module
# counted such a timeout, with every answer sent at once, is run again from
# scratch, at most REPEATS times; any other failure stands.
REPEATS = 2


def case_of(test):
    return getattr(test, "test_case", test)     # a subtest's own test case


class LoadAwareResult(unittest.TextTestResult):
    """Notes the tests that failed while their agent's answers came too late."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.late = set()

    def note(self, test):
        case = case_of(test)
        check = getattr(case, "waits_timed_out_under_load", None)
        if check is not None and check():
            self.late.add(case.id())

    def addFailure(self, test, err):
        self.note(test)
        super().addFailure(test, err)

    def addError(self, test, err):
        self.note(test)
        super().addError(test, err)

    def addSubTest(self, test, subtest, err):
        if err is not None:
            self.note(subtest)
        super().addSubTest(test, subtest, err)


def passes_when_repeated(result) -> bool:
    failed = {}
    for test, _ in result.failures + result.errors:
        case = case_of(test)
        failed[case.id()] = case
    if not failed or not set(failed) <= result.late:
        return False
    for case in failed.values():
        if not hasattr(case, "_testMethodName"):
            return False
        for attempt in range(1, REPEATS + 1):
            print(f"\nrunner: {case.id()} failed while the module timed out waiting for answers the agent"
                  f" sent at once (a busy machine); running it again ({attempt} of {REPEATS})", flush=True)
            again = unittest.TextTestRunner(verbosity=2).run(unittest.TestSuite([type(case)(case._testMethodName)]))
            if again.wasSuccessful():
                break
        else:
            return False
    return True


if __name__ == "__main__":
    sys.exit(main())
