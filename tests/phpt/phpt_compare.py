#!/usr/bin/env python3
"""Runs PHP's own tests with and without the module and compares outcomes.

    python3 tests/phpt/phpt_compare.py --module build/php8.2-zts/velkorprotect.so
        [--php /opt/php8.2-zts/bin/php] [--cgi PHP-CGI] [--subset FILE]
        [--sets DIR,DIR] [--work DIR] [--jobs N] [--allowed FILE] [--user USER]

Runs inside the build environment, as root. PHP's tests come from
scripts/php-tests (fetched once, of the CLI's own version). The script then
re-executes itself in a private network namespace with only loopback up, so
the agent it starts is private to the run and no agent of the host is
reached, and runs run-tests.php three times, each time on a fresh copy of
the tests, with a temporary folder of its own and as an unprivileged user
(--user, default nobody; the tests that check permissions skip as root):

    without   the PHP as it is
    module    with `-d extension=<module>`, and no agent listening
    agent     with the module and the development agent (tools/agent)
              answering every report with {"config_id": 1}: nothing hooked
    hooked    with the module and the agent hooking 20 of the functions the
              compiler treats specially (strlen, count, call_user_func, ...)
              with RASP code that only reads what is published: every call
              of them runs the agent's code, and nothing may change

The module goes in through run-tests' own `-d`, which reaches every PHP
process run-tests starts (the SKIPIF, FILE and CLEAN parts, tests with their
own INI or EXTENSIONS sections, CGI tests through php-cgi) and the PHP a
test starts itself with $TEST_PHP_EXTRA_ARGS. The probe tests of
tests/phpt/probes, run in every pass, check exactly that: each must pass
with the module and must not pass without it; in the agent pass the agent
must have received module reports and the probes' commands.

Each pass writes every test's outcome (run-tests -W). A test whose outcome
differs between the pass without the module and a pass with it is run again,
one at a time, in all three passes: a difference the second run does not
show again is reported as unstable, not counted. A difference that holds
fails the comparison unless the test is named, with its reason, in
tests/phpt/allowed-differences.txt (an entry "hooked: TEST" allows a
difference of the hooked pass alone).

--subset FILE runs only the tests its glob patterns (relative to PHP's
source tree) name; without it the sets Zend/tests, ext/standard/tests and
tests (the language and SAPI tests, where most CGI tests are) run whole.
Every outcome of the first runs is written to <work>/outcomes.tsv; each
pass's run-tests output, JUnit file and the .diff files of failed tests
stay in <work>/<pass>.

Exit status: 0 no difference beyond the allowed ones and the probes as
expected; 1 otherwise; 2 the run could not be made.
"""
from __future__ import annotations

import argparse
import base64
import collections
import glob
import json
import os
import pwd
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent          # tests/phpt
REPO = HERE.parent.parent
NETNS_MARK = "VELKOR_PHPT_NETNS"
DEFAULT_SETS = ("Zend/tests", "ext/standard/tests", "tests")
PROBE_DIR = "velkor-probes"
PASSES = ("without", "module", "agent", "hooked")
AGENT_SOCKET = "@/tmp/velkor-agent.socket"
# Functions the compiler turns into instructions of their own or folds
# (strlen, count, ...), and call_user_func*, which it turns into direct
# calls: hooked, each of their calls is compiled as a plain call and judged.
HOOKED_FUNCTIONS = ["strlen", "count", "in_array", "is_string", "is_array", "is_int", "array_key_exists", "defined",
                    "gettype", "get_class", "func_get_args", "call_user_func", "call_user_func_array", "chr", "ord",
                    "intval", "implode", "sprintf", "str_replace", "array_slice"]
HOOKED_CODE = """<?php
$name = $GLOBALS['__vsad_intercepted_fn_name'];
$args = $GLOBALS['__vsad_intercepted_fn_args'] ?? [];
$first = $args[0] ?? null;
$GLOBALS['__vsad_action'] = $name === 'velkor' && $first === 'never' ? 'report' : 'none';
"""
AGENT_SETTINGS = {
    "agent": {"settings": {"config_id": 1}},
    "hooked": {"settings": {"config_id": 2, "rasp_functions": HOOKED_FUNCTIONS, "rinit_enabled": True,
                            "rasp_eval": base64.b64encode(HOOKED_CODE.encode()).decode()}},
}
PROBE_COMMANDS = ("velkor-phpt-probe-cli", "velkor-phpt-probe-ini", "velkor-phpt-probe-cgi",
                  "velkor-phpt-probe-opcache")
GOOD = {"PASSED", "SKIPPED", "XFAILED"}
ORDER = ("PASSED", "FAILED", "SKIPPED", "XFAILED", "BORKED", "WARNED", "LEAKED", "XLEAKED")


def say(text: str = "") -> None:
    print(text, flush=True)


class Failure(Exception):
    """The run could not be made (exit status 2)."""


# --------------------------------------------------------------------------
# Set-up


def fetch_tests(php: str) -> Path:
    """PHP's tests of the CLI's version (downloaded on the first call)."""
    res = subprocess.run([str(REPO / "scripts" / "php-tests"), php], stdout=subprocess.PIPE, text=True)
    if res.returncode != 0:
        raise Failure("scripts/php-tests could not provide PHP's tests")
    tree = Path(res.stdout.strip().splitlines()[-1])
    if not (tree / "run-tests.php").is_file():
        raise Failure(f"no run-tests.php in {tree}")
    return tree


def enter_namespace() -> None:
    """Re-executes the script in a new network namespace, once."""
    if os.environ.get(NETNS_MARK) == "inside":
        return
    env = dict(os.environ, **{NETNS_MARK: "inside"})
    cmd = ["unshare", "--net", "--", sys.executable, str(Path(__file__).resolve()), *sys.argv[1:]]
    os.execvpe("unshare", cmd, env)


def loopback_up() -> None:
    res = subprocess.run(["ip", "link", "set", "lo", "up"], capture_output=True, text=True)
    if res.returncode != 0:
        raise Failure(f"'ip link set lo up' failed: {res.stderr.strip()}")


def read_subset(path: Path, tree: Path) -> list[str]:
    """The tests a subset file names: glob patterns relative to the tree, one
    a line, `#` comments; every pattern must match."""
    tests: list[str] = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        pattern = line.split("#", 1)[0].strip()
        if not pattern:
            continue
        found = sorted(str(Path(p).relative_to(tree)) for p in glob.glob(str(tree / pattern), recursive=True)
                       if p.endswith(".phpt"))
        if not found:
            raise Failure(f"{path}:{number}: {pattern} names no test")
        tests += [t for t in found if t not in tests]
    return tests


def read_allowed(path: Path) -> dict[str, str]:
    """The allow-list: test paths, each after the comment lines that give its
    reason ("hooked: " before the path: in the hooked pass only). An entry
    without a reason is refused."""
    allowed: dict[str, str] = {}
    reason: list[str] = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        text = line.strip()
        if not text:
            continue
        if text.startswith("#"):
            reason.append(text.lstrip("#").strip())
            continue
        if not reason:
            raise Failure(f"{path}:{number}: {text} has no reason (a comment line above it)")
        allowed[text] = " ".join(r for r in reason if r)
        reason = []
    return allowed


def set_of(test: str) -> str:
    if test.startswith(PROBE_DIR + "/"):
        return PROBE_DIR
    for name in ("Zend/tests", "ext/standard/tests", "tests"):
        if test.startswith(name + "/"):
            return name
    return test.split("/", 1)[0]


# --------------------------------------------------------------------------
# The development agent


class Agent:
    def __init__(self, work: Path, settings: dict):
        self.settings = work / "agent-settings.json"
        self.settings.write_text(json.dumps(settings) + "\n")
        self.log = work / "agent.jsonl"
        self.out = work / "agent.out"
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        self.log.unlink(missing_ok=True)
        out = open(self.out, "a")
        self.proc = subprocess.Popen(
            [sys.executable, str(REPO / "tools" / "agent" / "agent.py"), "--settings", str(self.settings),
             "--log", str(self.log), "--quiet", "--summary"], stdout=out, stderr=subprocess.STDOUT)
        out.close()
        # Listening once its stream socket shows; the first run-tests
        # process is thus never early.
        for _ in range(500):
            if self.proc.poll() is not None:
                raise Failure(f"the agent ended at start:\n{self.out.read_text()}")
            if self._listening():
                return
            time.sleep(0.02)
        raise Failure("the agent did not start listening")

    @staticmethod
    def _listening() -> bool:
        with open("/proc/net/unix") as table:
            return any(line.split()[-1] == AGENT_SOCKET for line in table.readlines()[1:]
                       if len(line.split()) >= 8)

    def stop(self) -> None:
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def received(self) -> tuple[collections.Counter, set[str]]:
        """Messages by kind, and which probe commands arrived."""
        kinds: collections.Counter = collections.Counter()
        seen: set[str] = set()
        if self.log.exists():
            with open(self.log, encoding="utf-8", errors="replace") as log:
                for line in log:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue
                    kinds[record.get("kind_name", "?")] += 1
                    if record.get("kind_name") == "command":
                        seen.update(c for c in PROBE_COMMANDS if c in line)
        return kinds, seen


# --------------------------------------------------------------------------
# One pass


class Pass:
    def __init__(self, name: str, opts, tree: Path, work: Path):
        self.name = name
        self.opts = opts
        self.dir = work / name
        self.src = self.dir / "src"
        self.tree = tree
        self.outcomes: dict[str, str] = {}
        self.seconds = 0.0
        self.agent: Agent | None = None
        self.agent_kinds: collections.Counter = collections.Counter()
        self.agent_probes: set[str] = set()

    def prepare(self) -> None:
        """A fresh copy of the tests: no pass sees another's leftovers."""
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        subprocess.run(["cp", "-a", str(self.tree), str(self.src)], check=True)
        shutil.copytree(HERE / "probes", self.src / PROBE_DIR)
        (self.dir / "tmp").mkdir()
        if self.opts.uid:
            subprocess.run(["chown", "-R", f"{self.opts.uid}:{self.opts.gid}", str(self.dir)], check=True)
        if self.name in AGENT_SETTINGS:
            self.agent = Agent(self.dir, AGENT_SETTINGS[self.name])

    def run(self, tests: list[str], label: str, jobs: int) -> dict[str, str]:
        listing = self.dir / f"{label}.list"
        listing.write_text("".join(t + "\n" for t in tests))
        results = self.dir / f"{label}.results"
        results.unlink(missing_ok=True)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TEST_PHP", "VELKOR_"))}
        env.update(TEST_PHP_EXECUTABLE=self.opts.php, TEST_PHP_CGI_EXECUTABLE=self.opts.cgi,
                   NO_INTERACTION="1", TEST_PHP_JUNIT=str(self.dir / f"{label}.junit.xml"),
                   TMPDIR=str(self.dir / "tmp"), HOME=str(self.dir))
        cmd = []
        if self.opts.uid:
            cmd += ["setpriv", f"--reuid={self.opts.uid}", f"--regid={self.opts.gid}", "--clear-groups", "--"]
        cmd += [self.opts.php, "-n", "run-tests.php", "-q", "-n", "--no-color", "--no-progress",
               "--offline", "-W", str(results), "-r", str(listing)]
        if jobs > 1:
            cmd.append(f"-j{jobs}")
        if self.name != "without":
            cmd += ["-d", f"extension={self.opts.module}"]
        if self.agent:
            self.agent.start()
        started = time.monotonic()
        try:
            with open(self.dir / f"{label}.out", "w") as out:
                subprocess.run(cmd, cwd=self.src, env=env, stdout=out, stderr=subprocess.STDOUT,
                               stdin=subprocess.DEVNULL)
        finally:
            if self.agent:
                self.agent.stop()
        self.seconds += time.monotonic() - started
        if self.agent:
            kinds, seen = self.agent.received()
            self.agent_kinds += kinds
            self.agent_probes |= seen
        return self.read_results(results)

    def read_results(self, results: Path) -> dict[str, str]:
        outcomes: dict[str, str] = {}
        if not results.exists():
            raise Failure(f"run-tests wrote no results in the {self.name} pass "
                          f"(see {self.dir}/*.out)")
        prefix = str(self.src) + "/"
        for line in results.read_text().splitlines():
            outcome, _, test = line.partition("\t")
            if test.startswith(prefix):
                test = test[len(prefix):]
            outcomes[test] = outcome
        return outcomes

    def diff_of(self, test: str, lines: int = 12) -> str:
        diff = self.src / (test[:-len(".phpt")] + ".diff")
        if not diff.exists():
            return ""
        text = diff.read_text(errors="replace").splitlines()
        shown = text[:lines] + ([f"... ({len(text) - lines} more lines)"] if len(text) > lines else [])
        return "\n".join("        " + t for t in shown)


# --------------------------------------------------------------------------
# Comparison and report


def figures(passes: list[Pass], tests: list[str]) -> list[str]:
    sets = []
    for t in tests:
        if set_of(t) not in sets and set_of(t) != PROBE_DIR:
            sets.append(set_of(t))
    lines = [f"{'set':<20} {'pass':<8} {'run':>6} {'passed':>7} {'failed':>7} {'skipped':>8} "
             f"{'xfail':>6} {'borked':>7} {'other':>6}"]
    for name in sets:
        for p in passes:
            counts = collections.Counter(o for t, o in p.outcomes.items() if set_of(t) == name)
            other = sum(v for k, v in counts.items() if k not in ("PASSED", "FAILED", "SKIPPED", "XFAILED", "BORKED"))
            lines.append(f"{name:<20} {p.name:<8} {sum(counts.values()):>6} {counts['PASSED']:>7} "
                         f"{counts['FAILED']:>7} {counts['SKIPPED']:>8} {counts['XFAILED']:>6} "
                         f"{counts['BORKED']:>7} {other:>6}")
    return lines


def is_allowed(test: str, passes: list[Pass], allowed: dict[str, str]) -> bool:
    """Whether the test's difference is allowed: for every pass, or in the
    hooked pass when that is the only one that differs."""
    if test in allowed:
        return True
    base = passes[0].outcomes.get(test)
    differ = [p.name for p in passes[1:] if p.outcomes.get(test) != base]
    return differ == ["hooked"] and f"hooked: {test}" in allowed


def allowed_reason(test: str, allowed: dict[str, str]) -> str:
    return allowed.get(test) or allowed.get(f"hooked: {test}", "")


def differing(passes: list[Pass], tests: list[str]) -> list[str]:
    base = passes[0].outcomes
    return [t for t in tests if set_of(t) != PROBE_DIR
            and any(p.outcomes.get(t) != base.get(t) for p in passes[1:])]


def check_probes(passes: list[Pass], probes: list[str]) -> list[str]:
    """What the probes show wrong: empty when the INI reached every kind of
    test process in the passes with the module, and only there."""
    wrong = []
    for p in passes:
        for probe in probes:
            outcome = p.outcomes.get(probe, "missing")
            if p.name == "without" and outcome == "PASSED":
                wrong.append(f"{p.name}: {probe} passed without the module (the probe proves nothing)")
            if p.name != "without" and outcome != "PASSED":
                wrong.append(f"{p.name}: {probe} {outcome}: the module did not reach that test process")
                diff = p.diff_of(probe)
                if diff:
                    wrong.append(diff)
        if p.agent:
            if p.agent_kinds["report"] == 0:
                wrong.append(f"{p.name}: the agent received no module report")
            for command in PROBE_COMMANDS:
                if command not in p.agent_probes:
                    wrong.append(f"{p.name}: the agent received no command message for {command}")
    return wrong


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", required=True, help="velkorprotect.so")
    parser.add_argument("--php", default="/opt/php8.2-zts/bin/php")
    parser.add_argument("--cgi", help="php-cgi (default: beside --php)")
    parser.add_argument("--subset", help="file of glob patterns naming the tests to run")
    parser.add_argument("--sets", default=",".join(DEFAULT_SETS), help="test folders to run whole")
    parser.add_argument("--work", default=str(REPO / "build" / "phpt"))
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--allowed", default=str(HERE / "allowed-differences.txt"))
    parser.add_argument("--user", default="nobody",
                        help="the user the tests run as (root: as the caller; default nobody)")
    opts = parser.parse_args()
    opts.uid = opts.gid = 0
    if opts.user != "root":
        if os.stat("/").st_mode & 0o005 != 0o005:
            say(f"phpt: '/' is closed to other users (a build root made before scripts/devenv "
                f"opened it): the tests run as root")
        else:
            entry = pwd.getpwnam(opts.user)
            opts.uid, opts.gid = entry.pw_uid, entry.pw_gid
    opts.module = str(Path(opts.module).resolve())
    opts.cgi = opts.cgi or str(Path(opts.php).with_name("php-cgi"))
    try:
        return compare(opts)
    except Failure as e:
        say(f"phpt: {e}")
        return 2


def compare(opts) -> int:
    if not Path(opts.module).is_file():
        raise Failure(f"no module at {opts.module}")
    tree = fetch_tests(opts.php)
    enter_namespace()
    loopback_up()
    allowed = read_allowed(Path(opts.allowed))
    if opts.subset:
        tests = read_subset(Path(opts.subset), tree)
    else:
        tests = []
        for name in opts.sets.split(","):
            tests += sorted(str(p.relative_to(tree)) for p in (tree / name).rglob("*.phpt"))
    probes = sorted(f"{PROBE_DIR}/{p.name}" for p in (HERE / "probes").glob("*.phpt"))
    work = Path(opts.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    version = (tree / "DEBIAN_VERSION").read_text().strip() if (tree / "DEBIAN_VERSION").exists() else "?"
    user = pwd.getpwuid(opts.uid).pw_name
    say(f"phpt: {time.strftime('%Y-%m-%d %H:%M')}: PHP tests of Debian's php8.2 {version}, "
        f"{len(tests)} tests and {len(probes)} probes, run-tests -j{opts.jobs} as {user}; work in {work}")

    passes = [Pass(name, opts, tree, work) for name in PASSES]
    for p in passes:
        p.prepare()
        p.outcomes = p.run(tests + probes, "all", opts.jobs)
        say(f"phpt: {p.name:<8} {len(p.outcomes)} outcomes in {p.seconds:.0f} s"
            + (f"; agent received {dict(p.agent_kinds)}" if p.agent else ""))

    # Differences run again, one test at a time, in every pass.
    first = {p.name: dict(p.outcomes) for p in passes}
    candidates = differing(passes, tests)
    confirmed: list[str] = []
    unstable: list[str] = []
    if candidates:
        say(f"phpt: {len(candidates)} tests differ; running them again")
        again = {p.name: p.run(candidates, "again", 1) for p in passes}
        for t in candidates:
            outcomes = [again[p.name].get(t) for p in passes]
            if any(o != outcomes[0] for o in outcomes[1:]) and \
                    all(again[p.name].get(t) == first[p.name].get(t) for p in passes):
                confirmed.append(t)
            else:
                unstable.append(t)

    say()
    say("\n".join(figures(passes, tests)))
    say()
    failed = False
    unexplained = [t for t in confirmed if not is_allowed(t, passes, allowed)]

    def outcomes_of(t: str) -> str:
        return ", ".join(f"{p.name} {first[p.name].get(t, '-')}" for p in passes)

    for t in confirmed:
        mark = "DIFFERS" if t in unexplained else "allowed"
        say(f"{mark}: {t}: {outcomes_of(t)}")
        if t not in unexplained:
            say(f"    reason: {allowed_reason(t, allowed)}")
        else:
            for p in passes[1:]:
                if p.outcomes.get(t) != passes[0].outcomes.get(t):
                    diff = p.diff_of(t)
                    if diff:
                        say(f"    {p.name} diff:\n{diff}")
    for t in unstable:
        again_text = ", ".join(f"{p.name} {again[p.name].get(t, '-')}" for p in passes)
        say(f"unstable (not counted): {t}: first {outcomes_of(t)}; again {again_text}")
    stale = [t for t in allowed if t.removeprefix("hooked: ") in tests
             and t.removeprefix("hooked: ") not in confirmed]
    for t in stale:
        say(f"note: {t} is allowed to differ but did not")
    if unexplained:
        failed = True
        say(f"phpt: {len(unexplained)} tests differ with the module and are not in {opts.allowed}")

    wrong = check_probes(passes, probes)
    if wrong:
        failed = True
        say("phpt: the probes show the module did not reach the tests as it should:")
        say("\n".join("  " + w for w in wrong))

    with open(work / "outcomes.tsv", "w") as table:
        table.write("test\t" + "\t".join(p.name for p in passes) + "\n")
        for t in tests + probes:
            table.write(t + "\t" + "\t".join(first[p.name].get(t, "-") for p in passes) + "\n")
    say(f"phpt: {len(confirmed)} differences ({len(confirmed) - len(unexplained)} allowed), "
        f"{len(unstable)} unstable; every outcome in {work / 'outcomes.tsv'}")
    say("phpt: " + ("FAILED" if failed else "OK"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
