"""A real PHP-FPM master with the module, for one test.

    with php_fpm(workers=3, max_requests=0) as fpm:
        fpm.request("index.php", query="a=1")        # a script in fpm.docroot
        fpm.worker_pids()

The FPM binary is found beside the runtime's CLI (/usr/bin/php8.4 gives
/usr/sbin/php-fpm8.4, /opt/x/bin/php gives /opt/x/sbin/php-fpm;
VELKOR_PHP_FPM names it outright); a runtime without one skips the test.

Everything lives in a scratch folder: the configuration (no daemon, one
pool of `pm = static` workers listening on a Unix socket there, the
workers' stderr caught into the error log except in sanitizer runs), the
error log, the pid file and the sanitizer logs. The master runs as root (-R, so the workers do too, as
the agent's uid check expects), without the system's php.ini (-n), with the
module and the runtime's extra ini as -d options, and with the environment
`run_env` gives the other PHP runs (the sanitizer runtimes preloaded).

Stopping sends SIGQUIT (workers finish their request and shut down),
then SIGTERM and SIGKILL after bounds. The error log, the master's output
and the sanitizer logs are then checked for crashes: a worker that exited
on a signal or with a non-zero code, a request FPM had to kill, a sanitizer
report.
"""
from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from typing import Any, Mapping

from support.fastcgi import Response, concurrent_requests, fastcgi_request
from support.phprun import (Result, ServerProcess, _ini_pairs, _kill_group, _setting, check_sanitizer, extra_ini,
                            is_sanitized, module_path, php_cli_binary, run_env)

# What FPM writes when a worker did not end well.
CRASH_PATTERNS = (
    re.compile(r"exited on signal \d+"),
    re.compile(r"exited with code [1-9]\d*"),
    re.compile(r"execution timed out"),
    re.compile(r"SIGSEGV|SIGBUS|SIGABRT"),
)


def fpm_binary() -> str | None:
    """The php-fpm of the runtime under test, or None when it has none."""
    named = _setting("VELKOR_PHP_FPM", required=False)
    if named:
        return named if os.access(named, os.X_OK) else None
    cli = Path(php_cli_binary())
    if not cli.name.startswith("php"):
        return None
    suffix = cli.name[len("php"):]
    for folder in (cli.parent.parent / "sbin", cli.parent):
        candidate = folder / f"php-fpm{suffix}"
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def require_fpm() -> str:
    binary = fpm_binary()
    if binary is None:
        raise unittest.SkipTest("this runtime has no php-fpm")
    return binary


def _with_log_path(options: str | None, path: str) -> str:
    """Sanitizer options that write reports to files of their own: a
    worker's stderr passes through the master, which may be gone by the
    time a worker reports at its exit."""
    return (options + ":" if options else "") + f"log_path={path}"


class PhpFpm(ServerProcess):
    """An FPM master and its pool of workers serving `docroot`."""

    def __init__(self, workers: int = 3, max_requests: int = 0, ini=None,
                 docroot: str | os.PathLike | None = None, startup_timeout: float = 15,
                 stop_timeout: float = 10, sanitizer_check: bool = True,
                 catch_output: bool | None = None):
        self.workers, self.max_requests, self.ini = workers, max_requests, ini
        # Catching the workers' output makes FPM's master keep records of
        # its children that it never frees, which LeakSanitizer reports at
        # the master's exit whatever the module does; the sanitizers write
        # their reports to files of their own anyway.
        self.catch_output = not is_sanitized() if catch_output is None else catch_output
        self.startup_timeout, self.stop_timeout = startup_timeout, stop_timeout
        self.sanitizer_check = sanitizer_check
        self.binary = require_fpm()
        self.dir = tempfile.mkdtemp(prefix="velkor-fpm-")
        self.docroot = str(docroot) if docroot is not None else os.path.join(self.dir, "www")
        os.makedirs(self.docroot, exist_ok=True)
        self.socket = os.path.join(self.dir, "fpm.sock")
        self.error_log = os.path.join(self.dir, "fpm.log")
        self.config = os.path.join(self.dir, "fpm.conf")
        self.sanitizer_log = os.path.join(self.dir, "sanitizer")
        self.proc: subprocess.Popen | None = None
        self.result: Result | None = None

    # ---- life cycle

    def write_config(self) -> None:
        Path(self.config).write_text(f"""\
[global]
pid = {self.dir}/fpm.pid
error_log = {self.error_log}
log_level = notice
log_limit = 65536
daemonize = no
process_control_timeout = {int(self.stop_timeout)}s

[www]
listen = {self.socket}
pm = static
pm.max_children = {self.workers}
pm.max_requests = {self.max_requests}
clear_env = no
catch_workers_output = {'yes' if self.catch_output else 'no'}
decorate_workers_output = no
request_terminate_timeout = 60s
""")

    def start(self) -> "PhpFpm":
        self.write_config()
        settings = extra_ini() + [f"extension={module_path()}"] + _ini_pairs(self.ini)
        self.args = [self.binary, "-n", "-R", "-F", "-y", self.config]
        for item in settings:
            self.args += ["-d", item]
        env = run_env()
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
            if name in env or "LD_PRELOAD" in env:
                env[name] = _with_log_path(env.get(name), self.sanitizer_log)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._started = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err, env=env, cwd=self.dir, start_new_session=True)
        self._wait_ready()
        return self

    def _wait_ready(self) -> None:
        """Until the master says it is ready and every worker runs."""
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("php-fpm exited at start\n" + self.stop(False).describe())
            if ("ready to handle connections" in self.log() and os.path.exists(self.socket)
                    and len(self.worker_pids()) == self.workers):
                return
            time.sleep(0.05)
        raise AssertionError("php-fpm did not become ready\n" + self.stop(False).describe())

    def stop(self, check: bool | None = None) -> Result:
        """Graceful stop (SIGQUIT), SIGTERM and SIGKILL after bounds; returns
        the master's output with the error log and any sanitizer log in
        stderr, checked for crashes unless `check` is False."""
        if self.result is not None:
            return self.result
        for signum, wait in ((signal.SIGQUIT, self.stop_timeout + 5), (signal.SIGTERM, 5)):
            if self.proc.poll() is not None:
                break
            self.proc.send_signal(signum)
            try:
                self.proc.wait(wait)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            _kill_group(self.proc)
            self.proc.wait()
        _kill_group(self.proc)       # workers left behind by a master that died
        out, err = self._read(self._out), self._read(self._err)
        text = err.decode(errors="replace")
        text += "\n--- error log ---\n" + self.log()
        for path in sorted(Path(self.dir).glob("sanitizer.*")):
            text += f"\n--- {path.name} ---\n" + path.read_text(errors="replace")
        self.result = Result(self.args, out.decode(errors="replace"), text, self.proc.returncode,
                             time.monotonic() - self._started, out)
        shutil.rmtree(self.dir, ignore_errors=True)
        if check is None or check:
            self.assert_no_crash(self.result)
        return self.result

    def assert_no_crash(self, result: Result) -> None:
        for pattern in CRASH_PATTERNS:
            found = pattern.search(result.stderr)
            if found:
                raise AssertionError(f"php-fpm reports {found.group(0)!r}\n" + result.describe())
        if self.sanitizer_check:
            check_sanitizer(result)

    # ---- looking at it

    @property
    def master_pid(self) -> int:
        return self.proc.pid

    def worker_pids(self) -> set[int]:
        """The master's live children."""
        pids = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    stat = f.read()
            except OSError:
                continue
            state, ppid = stat[stat.rfind(")") + 2:].split()[:2]
            if int(ppid) == self.proc.pid and state != "Z":
                pids.add(int(entry))
        return pids

    def wait_workers(self, predicate, timeout: float = 10, what: str = "workers") -> set[int]:
        """Until predicate(worker pids) holds, with every worker running."""
        deadline = time.monotonic() + timeout
        while True:
            pids = self.worker_pids()
            if len(pids) == self.workers and predicate(pids):
                return pids
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}: {pids}\n{self.log()}")
            time.sleep(0.05)

    def log(self) -> str:
        try:
            return Path(self.error_log).read_text(errors="replace")
        except OSError:
            return ""

    # ---- serving

    def script(self, name: str, code: str) -> str:
        """Writes a script into the document root; returns its path."""
        path = os.path.join(self.docroot, name)
        Path(path).write_text(code)
        return path

    def request(self, name: str = "index.php", **kwargs: Any) -> Response:
        return fastcgi_request(self.socket, os.path.join(self.docroot, name), **kwargs)

    def concurrent(self, requests: list[Mapping], timeout: float = 20) -> list[Response]:
        """`requests`: keyword arguments of request() (name defaults to index.php)."""
        calls = []
        for kwargs in requests:
            kwargs = dict(kwargs)
            kwargs["script"] = os.path.join(self.docroot, kwargs.pop("name", "index.php"))
            calls.append(kwargs)
        return concurrent_requests(self.socket, calls, timeout)


def php_fpm(**kwargs) -> PhpFpm:
    """Context manager: `with php_fpm(workers=2) as fpm: fpm.request(...)`."""
    return PhpFpm(**kwargs)
