"""A real Apache 2.4 with the prefork MPM and Debian's mod_php, for one test.

    with apache_server() as server:
        server.get("/index.php?a=1")              # a Response
        server.graceful()                          # SIGUSR1; waits for the new children
        server.child_pids(), server.master_pid, server.master_rss_kb()

Apache runs as it does on a Debian host, with a configuration of its own in
a scratch folder: its own ServerRoot, pid file, error log and runtime
folder; the prefork MPM and Debian's mod_php (the one whose PHP release is
the runtime's); children run as www-data (Apache refuses to serve as
root), so the site folder, its document root and the barrier folders of
the tests belong to www-data. The master listens on a free port of the
loopback address and, when the test's network namespace has one (see
support.phprun.non_loopback_ipv4), of the address outside loopback too, so
that a test can be a client from either address.

PHP reads the php.ini of a scratch folder (PHPINIDir) that loads the module
under test (`module=False` leaves it out, for a run to compare with) and
the runtime's extra ini; PHP_INI_SCAN_DIR is empty, so Debian's conf.d is
not read. PHP keeps its own allocator, as on a host.

Only a plain PHP whose release has an installed mod_php can serve here:
Apache's binary cannot load a module built with the sanitizers, and
Debian's mod_php is not thread-safe. Other runtimes skip (require_apache).

The master starts in the foreground (-DFOREGROUND) as the leader of a
process group of its own, which its children share. A graceful restart is
SIGUSR1; stop() sends SIGTERM and measures how long the whole group takes
to go (SIGKILL to the group after a bound). The error log and the master's
output are then checked for crashes: a child that ended on a signal or with
a fatal error, a crash of the master, a child that would not exit when
told to, the C library's or PHP's own reports of a broken heap.
"""
from __future__ import annotations

import http.client
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Mapping, Sequence

from support.phprun import (Result, ServerProcess, _ini_pairs, _kill_group, extra_ini, free_port, is_sanitized,
                            is_zts, module_path, non_loopback_ipv4, php_cli_binary, under_valgrind)

APACHE = "/usr/sbin/apache2"
MODULES = "/usr/lib/apache2/modules"
WEB_USER = "www-data"

# What Apache (and the C library, and PHP's allocator) write when a process
# did not end well.
CRASH_PATTERNS = (
    re.compile(r"AH0005[012]: [^\n]*"),       # a child's exit signal, or its fatal error
    re.compile(r"AH00060: [^\n]*"),           # the master itself crashed
    re.compile(r"AH0004[567]: [^\n]*"),       # a child that would not exit when told to
    re.compile(r"exit signal [^\n]*"),
    re.compile(r"Segmentation fault|SIGSEGV|SIGBUS|SIGABRT"),
    re.compile(r"zend_mm_heap corrupted|double free|free\(\): [^\n]*|malloc\(\): [^\n]*|corrupted size"),
)
READY = "resuming normal operations"          # AH00163, once per generation


def _runtime_release() -> str:
    out = subprocess.run([php_cli_binary(), "-n", "-r", "echo PHP_MAJOR_VERSION, '.', PHP_MINOR_VERSION;"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def mod_php_path() -> str | None:
    """Debian's mod_php for the runtime's PHP release, or None."""
    path = os.path.join(MODULES, f"libphp{_runtime_release()}.so")
    return path if os.path.isfile(path) else None


def require_apache() -> str:
    """mod_php's path; skips the calling test when this runtime cannot
    run under Apache."""
    if is_sanitized() or under_valgrind():
        raise unittest.SkipTest("Apache's binary cannot load an instrumented module")
    if is_zts():
        raise unittest.SkipTest("Debian's mod_php is not thread-safe")
    if not os.access(APACHE, os.X_OK) or not os.path.isfile(os.path.join(MODULES, "mod_mpm_prefork.so")):
        raise unittest.SkipTest("no Apache with the prefork MPM")
    path = mod_php_path()
    if path is None:
        raise unittest.SkipTest(f"no mod_php for PHP {_runtime_release()}")
    return path


@dataclass
class Response:
    """What Apache answered to one request."""
    path: str
    url: str                      # as the module puts it in events
    via: str                      # the address the client connected to (and from)
    status: int | None = None
    headers: dict[str, str] = field(default_factory=dict)
    body: str = ""
    error: str | None = None
    elapsed: float = 0.0

    def header(self, name: str) -> str | None:
        for key, value in self.headers.items():
            if key.lower() == name.lower():
                return value
        return None

    def describe(self) -> str:
        return (f"GET {self.url} via {self.via}: status {self.status} after {self.elapsed:.2f}s"
                f"{' error ' + self.error if self.error else ''}\n{self.headers}\n--- body ---\n{self.body[-4000:]}")

    def assert_ok(self) -> "Response":
        if self.error or self.status != 200:
            raise AssertionError("request failed\n" + self.describe())
        return self


def _stat_fields(pid: int | str) -> list[str] | None:
    """Fields of /proc/PID/stat from the state on (state, ppid, pgrp, ...)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return None
    return stat[stat.rfind(")") + 2:].split()


def _live_processes(where) -> set[int]:
    """Pids of live (not zombie) processes whose stat fields satisfy `where`."""
    pids = set()
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(entry)
            if fields and fields[0] != "Z" and where(fields):
                pids.add(int(entry))
    return pids


class ApacheServer(ServerProcess):
    """An Apache master with prefork children serving `docroot`."""

    def __init__(self, module: bool = True, ini=None, servers: int = 3, max_workers: int = 10,
                 startup_timeout: float = 20, stop_timeout: float = 10):
        self.mod_php = require_apache()
        self.module, self.ini, self.servers, self.max_workers = module, ini, servers, max_workers
        self.startup_timeout, self.stop_timeout = startup_timeout, stop_timeout
        self.port = free_port()
        self.addresses = ["127.0.0.1"] + ([non_loopback_ipv4()] if non_loopback_ipv4() else [])
        self.dir = tempfile.mkdtemp(prefix="velkor-apache-")
        os.chmod(self.dir, 0o755)
        # What the children write: the document root and the tests' barrier
        # folders beside it (outside it, where making a folder is no event).
        self.site = os.path.join(self.dir, "site")
        self.docroot = os.path.join(self.site, "www")
        web = pwd.getpwnam(WEB_USER)
        for folder in (self.site, self.docroot):
            os.makedirs(folder)
            os.chown(folder, web.pw_uid, web.pw_gid)
        self.php_dir = os.path.join(self.dir, "php")
        self.config = os.path.join(self.dir, "apache2.conf")
        self.error_log = os.path.join(self.dir, "error.log")
        self.access_log = os.path.join(self.dir, "access.log")
        self.proc: subprocess.Popen | None = None
        self.result: Result | None = None
        self.stop_elapsed: float | None = None
        self.left_after_stop: set[int] = set()
        self.seen_children: set[int] = set()

    # ---- life cycle

    def write_config(self) -> None:
        os.makedirs(self.php_dir)
        settings = extra_ini() + ([f"extension={module_path()}"] if self.module else []) + _ini_pairs(self.ini)
        Path(self.php_dir, "php.ini").write_text("".join(f"{item}\n" for item in settings))
        os.makedirs(os.path.join(self.dir, "run"))
        listen = "".join(f"Listen {address}:{self.port}\n" for address in self.addresses)
        Path(self.config).write_text(f"""\
ServerRoot "{self.dir}"
ServerName localhost
DefaultRuntimeDir "{self.dir}/run"
PidFile "{self.dir}/run/apache2.pid"
ErrorLog "{self.error_log}"
LogLevel notice
LogFormat "%a %P \\"%r\\" %>s %B" short
CustomLog "{self.access_log}" short
{listen}
LoadModule mpm_prefork_module {MODULES}/mod_mpm_prefork.so
LoadModule authz_core_module {MODULES}/mod_authz_core.so
LoadModule php_module {self.mod_php}
User {WEB_USER}
Group {WEB_USER}

StartServers {self.servers}
MinSpareServers {self.servers}
MaxSpareServers {self.max_workers}
ServerLimit {self.max_workers}
MaxRequestWorkers {self.max_workers}
MaxConnectionsPerChild 0
KeepAlive Off
Timeout 30

PHPINIDir "{self.php_dir}"
DocumentRoot "{self.docroot}"
<Directory />
    Require all denied
</Directory>
<Directory "{self.docroot}">
    Require all granted
</Directory>
<FilesMatch "\\.php$">
    SetHandler application/x-httpd-php
</FilesMatch>
""")

    def start(self) -> "ApacheServer":
        self.write_config()
        self.args = [APACHE, "-d", self.dir, "-f", self.config, "-DFOREGROUND"]
        env = dict(os.environ, PHP_INI_SCAN_DIR="")
        env.pop("USE_ZEND_ALLOC", None)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._started = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err,
                                     env=env, cwd=self.dir, start_new_session=True)
        self._wait_ready()
        return self

    def _wait_ready(self) -> None:
        """Until the master says it runs and its first children are up."""
        deadline = time.monotonic() + self.startup_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("apache2 exited at start\n" + self.stop(False).describe())
            if self.generations() == 1 and len(self.child_pids()) >= self.servers:
                return
            time.sleep(0.05)
        raise AssertionError("apache2 did not become ready\n" + self.stop(False).describe())

    def graceful(self, timeout: float = 20) -> set[int]:
        """A graceful restart (SIGUSR1): the master reloads its
        configuration and modules (mod_php ends PHP and starts it again in
        the master), the old children finish their requests and leave, new
        ones take their place. Returns the new children once the master
        says it runs again, none of the old children is left and at least
        `servers` new ones are up."""
        old, generation = self.child_pids(), self.generations()
        os.kill(self.master_pid, signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("apache2 exited at a graceful restart\n" + self.stop(False).describe())
            children = self.child_pids()
            if self.generations() > generation and not children & old and len(children) >= self.servers:
                return children
            if time.monotonic() > deadline:
                raise AssertionError(f"no new generation after a graceful restart: {children} (old {old})\n"
                                     + self.log())
            time.sleep(0.02)

    def stop(self, check: bool | None = None) -> Result:
        """SIGTERM to the master, which ends its children; every process of
        the group must be gone within `stop_timeout` (`stop_elapsed`, and
        `left_after_stop` what was not), then SIGKILL to the group. Returns
        the master's output with the error log in stderr, checked for
        crashes unless `check` is False."""
        if self.result is not None:
            return self.result
        group = self.proc.pid
        self.seen_children |= self.child_pids()
        started = time.monotonic()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        deadline = started + self.stop_timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None and not self._group_left(group):
                break
            time.sleep(0.02)
        self.stop_elapsed = time.monotonic() - started
        self.left_after_stop = self._group_left(group)
        if self.proc.poll() is None:
            _kill_group(self.proc)
            self.proc.wait()
        _kill_group(self.proc)            # children left behind by a master that died
        out, err = self._read(self._out), self._read(self._err)
        text = err.decode(errors="replace") + "\n--- error log ---\n" + self.log()
        self.result = Result(self.args, out.decode(errors="replace"), text, self.proc.returncode,
                             time.monotonic() - self._started, out)
        shutil.rmtree(self.dir, ignore_errors=True)
        if check is None or check:
            self.assert_no_crash(self.result)
        return self.result

    def _group_left(self, group: int) -> set[int]:
        """The live processes of the master's group, and children of it
        seen earlier that are still there."""
        alive = _live_processes(lambda fields: int(fields[2]) == group)
        alive |= {pid for pid in self.seen_children if (f := _stat_fields(pid)) and f[0] != "Z"
                  and int(f[1]) in (group, 1)}
        return alive

    @staticmethod
    def assert_no_crash(result: Result) -> None:
        for pattern in CRASH_PATTERNS:
            found = pattern.search(result.stderr)
            if found:
                raise AssertionError(f"apache2 reports {found.group(0)!r}\n" + result.describe())

    # ---- looking at it

    @property
    def master_pid(self) -> int:
        return self.proc.pid

    def child_pids(self) -> set[int]:
        """The master's live children."""
        pids = _live_processes(lambda fields: int(fields[1]) == self.proc.pid)
        self.seen_children |= pids
        return pids

    def settled_children(self, quiet: float = 1.5, timeout: float = 15) -> set[int]:
        """The children once their set has not changed for `quiet` seconds:
        the master starts children once a second while fewer than
        MinSpareServers are idle, so right after busy requests it may still
        be adding some. (It never retires one during a test: with
        MaxSpareServers at MaxRequestWorkers, every child may stay idle, and
        a retired child's shutdown report would come at a time no test
        chose.)"""
        deadline = time.monotonic() + timeout
        children, since = self.child_pids(), time.monotonic()
        while time.monotonic() - since < quiet:
            if time.monotonic() > deadline:
                raise AssertionError(f"the children did not settle within {timeout} s: {children}\n" + self.log())
            time.sleep(0.05)
            now = self.child_pids()
            if now != children:
                children, since = now, time.monotonic()
        return children

    def master_rss_kb(self) -> int:
        """The master's resident size (VmRSS), in kB."""
        with open(f"/proc/{self.master_pid}/status") as f:
            found = re.search(r"^VmRSS:\s+(\d+) kB", f.read(), re.M)
        return int(found.group(1))

    def generations(self) -> int:
        """How many times the master has said it runs: once at start, once
        after every restart."""
        return self.log().count(READY)

    def log(self) -> str:
        try:
            return Path(self.error_log).read_text(errors="replace")
        except OSError:
            return ""

    # ---- serving

    def script(self, name: str, code: str) -> str:
        """Writes a file into the document root, as the children's own
        (they may change it); returns its path."""
        path = os.path.join(self.docroot, name)
        Path(path).write_text(code)
        web = pwd.getpwnam(WEB_USER)
        os.chown(path, web.pw_uid, web.pw_gid)
        return path

    def get(self, path: str = "/index.php", headers: Mapping[str, str] | None = None, via: str | None = None,
            timeout: float = 20) -> Response:
        """One GET on a connection of its own, to (and so from) `via`, the
        loopback address unless told."""
        via = via or self.addresses[0]
        response = Response(path, f"http://{via}:{self.port}{path}", via)
        started = time.monotonic()
        conn = http.client.HTTPConnection(via, self.port, timeout=timeout)
        try:
            conn.request("GET", path, headers=dict(headers or {}))
            answer = conn.getresponse()
            response.body = answer.read().decode(errors="replace")
            response.status, response.headers = answer.status, dict(answer.getheaders())
        except (OSError, http.client.HTTPException) as e:
            response.error = repr(e)
        finally:
            conn.close()
        response.elapsed = time.monotonic() - started
        return response

    def concurrent(self, requests: Sequence[Mapping[str, Any]], timeout: float = 20) -> list[Response]:
        """Sends every request at once, each from a thread of its own;
        `requests` are keyword arguments of get(). Returns the responses in
        the order of `requests`."""
        results: list[Response | None] = [None] * len(requests)

        def run(i: int, kwargs: Mapping[str, Any]) -> None:
            results[i] = self.get(timeout=timeout, **kwargs)

        threads = [threading.Thread(target=run, args=(i, kw), daemon=True) for i, kw in enumerate(requests)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout + 5)
        return [r if r is not None else Response(kw.get("path", "/index.php"), "", "", error="client thread hung")
                for r, kw in zip(results, requests)]


def apache_server(**kwargs) -> ApacheServer:
    """Context manager: `with apache_server() as server: server.get(...)`."""
    return ApacheServer(**kwargs)
