"""Running PHP (CLI, CGI and the built-in web server) with the module loaded.

The build tells us what to run through environment variables:

    VELKOR_PHP_CLI    php CLI binary
    VELKOR_PHP_CGI    php-cgi binary (CGI tests are skipped when unset)
    VELKOR_MODULE     velkorprotect.so
    VELKOR_RUNTIME    label such as "php8.4", "php8.2-zts", "php8.4-asan"
    VELKOR_PRELOAD    optional libraries for LD_PRELOAD (sanitizer runs)
    VELKOR_EXTRA_INI  optional "key=value key=value ..." settings for every run
    VELKOR_THREADED_HOST  the threaded test host, for thread-safe runtimes
                      built with the embed library (thread tests skip without)
    VELKOR_VALGRIND   1: every PHP process (and the threaded host) runs under
                      valgrind's memcheck (scripts/valgrind sets it)
    VELKOR_TIME_SCALE factor for the tests' own waits (default 1; 10 under
                      valgrind); never for the module's time limits

PHP always starts with -n (no system php.ini) unless a test hands in its own
ini file.  Every run is checked for sanitizer reports afterwards, and under
valgrind for memcheck errors and definite leaks.
"""
from __future__ import annotations

import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Iterable, Mapping

SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                     "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer")


# --------------------------------------------------------------------------
# Configuration


def _setting(name: str, required: bool = True) -> str:
    value = os.environ.get(name, "").strip()
    if not value and required:
        raise AssertionError(f"{name} is not set; run the integration tests through ctest")
    return value


def php_cli_binary() -> str:
    return _setting("VELKOR_PHP_CLI")


def php_cgi_binary() -> str:
    """The php-cgi binary; skips the calling test when the runtime has none."""
    value = _setting("VELKOR_PHP_CGI", required=False)
    if not value:
        raise unittest.SkipTest("VELKOR_PHP_CGI is not set for this runtime")
    return value


def module_path() -> str:
    return _setting("VELKOR_MODULE")


def runtime() -> str:
    return _setting("VELKOR_RUNTIME", required=False) or "unknown"


def is_zts() -> bool:
    return "zts" in runtime().split("-")


def is_sanitized() -> bool:
    return bool(_setting("VELKOR_PRELOAD", required=False)) or "asan" in runtime() or "tsan" in runtime()


def under_valgrind() -> bool:
    return _setting("VELKOR_VALGRIND", required=False) not in ("", "0")


def time_scale() -> float:
    """How much longer the tests' own waits may be: PHP under valgrind runs
    some 20 to 50 times slower. Only for waits on PHP doing its work, never
    for a check of the module's time limits (tests skip those under
    valgrind, see skip_under_valgrind)."""
    value = _setting("VELKOR_TIME_SCALE", required=False)
    if value:
        return float(value)
    return 10.0 if under_valgrind() else 1.0


def scaled(seconds: float) -> float:
    return seconds * time_scale()


def skip_under_valgrind(reason: str):
    """Decorator for tests that time the module itself: under valgrind the
    process's own work is many times slower, so such a bound says nothing."""
    return unittest.skipIf(under_valgrind(), f"under valgrind: {reason}")


# Memcheck options. The engine's allocator is off (USE_ZEND_ALLOC=0, see
# run_env), so each emalloc is a malloc that memcheck follows, and modules
# stay mapped at shutdown (ZEND_DONT_UNLOAD_MODULES=1), so that a leak's
# stack names the module's functions. Leaks count as errors only when
# definite: blocks still reachable at exit are the engine's and libc's
# caches. Each process logs to a file of its own in a folder per run.
VALGRIND_OPTIONS = ["--tool=memcheck", "--error-exitcode=97", "--leak-check=full",
                    "--errors-for-leak-kinds=definite", "--show-leak-kinds=definite",
                    "--num-callers=40", "--track-fds=no", "--child-silent-after-fork=no"]
VALGRIND_SUPPRESSIONS = Path(__file__).resolve().parent / "valgrind.supp"
ERROR_SUMMARY = re.compile(r"ERROR SUMMARY: (\d+) errors")
FATAL_SIGNAL = re.compile(r"Process terminating with default action of signal (4|6|7|8|11) ")


def valgrind_prefix(log_dir: str) -> list[str]:
    """The command prefix that runs a process under memcheck, or [] when
    valgrind is off. `log_dir` receives one log per process (%p: forked
    children write their own)."""
    if not under_valgrind():
        return []
    args = ["valgrind"] + VALGRIND_OPTIONS + [f"--log-file={log_dir}/memcheck.%p.log"]
    if VALGRIND_SUPPRESSIONS.is_file():
        args.append(f"--suppressions={VALGRIND_SUPPRESSIONS}")
    extra = _setting("VELKOR_VALGRIND_OPTIONS", required=False)
    return args + extra.split()


def memcheck_logs(log_dir: str | None) -> list[tuple[str, str]]:
    """The logs of a run (path, text), then the folder is removed."""
    if not log_dir:
        return []
    logs = []
    for path in sorted(Path(log_dir).glob("memcheck.*.log")):
        logs.append((str(path), path.read_text(errors="replace")))
    shutil.rmtree(log_dir, ignore_errors=True)
    return logs


def memcheck_problems(logs: Iterable[tuple[str, str]]) -> list[str]:
    """The logs that report an error, a definite leak or a fatal signal.
    A process killed with SIGKILL (a test ending it on purpose) leaves no
    summary and no report."""
    bad = []
    for path, text in logs:
        errors = [int(n) for n in ERROR_SUMMARY.findall(text)]
        if any(errors) or FATAL_SIGNAL.search(text):
            shown = text if len(text) <= 40000 else text[:30000] + "\n[...]\n" + text[-10000:]
            bad.append(f"--- {path} ---\n{shown}")
    return bad


def extra_ini() -> list[str]:
    return _setting("VELKOR_EXTRA_INI", required=False).split()


def run_env(extra: Mapping[str, str | None] | None = None) -> dict[str, str]:
    """Environment for a PHP child; a None value in `extra` removes that variable."""
    env = dict(os.environ)          # ASAN_OPTIONS / UBSAN_OPTIONS come along as they are
    env["USE_ZEND_ALLOC"] = "0"
    if under_valgrind():
        env["ZEND_DONT_UNLOAD_MODULES"] = "1"
    preload = _setting("VELKOR_PRELOAD", required=False)
    if preload:
        env["LD_PRELOAD"] = preload
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def _ini_pairs(ini: Mapping[str, Any] | Iterable[tuple[str, Any]] | None) -> list[str]:
    items = ini.items() if isinstance(ini, Mapping) else (ini or ())
    out = []
    for key, value in items:
        if isinstance(value, bool):
            value = "1" if value else "0"
        out.append(f"{key}={value}")
    return out


def php_args(ini=None, use_ini_file: str | os.PathLike | None = None,
             load_before: Iterable[str] = ()) -> list[str]:
    """Options that load the module: base ini choice, extra ini, extensions
    to load before the module, the module, test ini."""
    args = ["-c", str(use_ini_file)] if use_ini_file else ["-n"]
    settings = extra_ini() + [f"extension={path}" for path in load_before]
    settings += [f"extension={module_path()}"] + _ini_pairs(ini)
    for item in settings:
        args += ["-d", item]
    return args


# --------------------------------------------------------------------------
# Results and sanitizer check


def header_of(headers: Mapping[str, str], name: str) -> str | None:
    """Case-insensitive header lookup."""
    for key, value in headers.items():
        if key.lower() == name.lower():
            return value
    return None


@dataclass
class Result:
    args: list[str]
    stdout: str
    stderr: str
    returncode: int | None
    elapsed: float
    stdout_bytes: bytes = b""
    headers: dict[str, str] = field(default_factory=dict)   # CGI only
    body: str = ""                                          # CGI only
    status: int | None = None                               # CGI only
    memcheck: list[tuple[str, str]] = field(default_factory=list)   # under valgrind

    @property
    def ok(self) -> bool:
        return self.returncode == 0

    def header(self, name: str) -> str | None:
        """Case-insensitive header lookup (CGI results)."""
        return header_of(self.headers, name)

    def describe(self) -> str:
        return (f"command: {' '.join(self.args)}\nexit: {self.returncode} after {self.elapsed:.2f}s\n"
                f"--- stdout ---\n{self.stdout[-6000:]}\n--- stderr ---\n{self.stderr[-6000:]}")

    def assert_ok(self) -> "Result":
        if not self.ok:
            raise AssertionError("PHP run failed\n" + self.describe())
        return self


def check_sanitizer(result: Result) -> Result:
    """Fail when the run's stderr holds an ASan/LSan/UBSan report, or a
    memcheck log of the run an error or a definite leak."""
    bad = memcheck_problems(result.memcheck)
    if bad:
        raise AssertionError(f"memcheck report from:\n  {' '.join(result.args)}\n" + "\n".join(bad))
    found = [m for m in SANITIZER_MARKERS if m in result.stderr]
    if found:
        start = max(0, min(result.stderr.find(m) for m in found) - 2000)
        raise AssertionError(f"sanitizer report ({', '.join(found)}) from:\n"
                             f"  {' '.join(result.args)}\n{result.stderr[start:start + 20000]}")
    return result


# --------------------------------------------------------------------------
# Running processes


def _kill_group(proc: subprocess.Popen) -> None:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def _run(args: list[str], env: dict, timeout: float, stdin: bytes | str | None,
         cwd: str | None) -> Result:
    """Run a PHP process in its own process group; kill the group on timeout
    (the timeout grows with time_scale())."""
    if isinstance(stdin, str):
        stdin = stdin.encode()
    timeout = scaled(timeout)
    log_dir = tempfile.mkdtemp(prefix="velkor-memcheck-") if under_valgrind() else None
    args = valgrind_prefix(log_dir) + args
    started = time.monotonic()
    proc = subprocess.Popen(args, stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd,
                            start_new_session=True)
    try:
        out, err = proc.communicate(stdin, timeout=timeout)
    except subprocess.TimeoutExpired:
        _kill_group(proc)
        out, err = proc.communicate()
        res = Result(args, out.decode(errors="replace"), err.decode(errors="replace"),
                     None, time.monotonic() - started, out, memcheck=memcheck_logs(log_dir))
        raise AssertionError(f"PHP did not finish within {timeout}s\n" + res.describe())
    elapsed = time.monotonic() - started
    _kill_group(proc)   # tidy up anything the script forked and left behind
    return Result(args, out.decode(errors="replace"), err.decode(errors="replace"),
                  proc.returncode, elapsed, out, memcheck=memcheck_logs(log_dir))


class _ScriptFile:
    """Temporary .php file for inline code (adds <?php when missing)."""

    def __init__(self, code: str, name: str = "test.php"):
        self.dir = tempfile.mkdtemp(prefix="velkor-php-")
        self.path = os.path.join(self.dir, name)
        if "<?php" not in code:
            code = "<?php\n" + code
        Path(self.path).write_text(code)

    def __enter__(self) -> str:
        return self.path

    def __exit__(self, *exc) -> None:
        shutil.rmtree(self.dir, ignore_errors=True)


def php_cli(code: str | None = None, script: str | os.PathLike | None = None,
            args: Iterable[str] = (), ini=None, env: Mapping | None = None,
            timeout: float = 20, stdin: bytes | str | None = None,
            use_ini_file: str | os.PathLike | None = None, cwd: str | None = None,
            sanitizer_check: bool = True, load_before: Iterable[str] = ()) -> Result:
    """Run the php CLI with the module on inline `code` or an existing `script`."""
    def run(path: str | None) -> Result:
        cmd = [php_cli_binary()] + php_args(ini, use_ini_file, load_before)
        cmd += ([path] if path else []) + [str(a) for a in args]
        res = _run(cmd, run_env(env), timeout, stdin, cwd)
        return check_sanitizer(res) if sanitizer_check else res

    if code is None:
        return run(str(script) if script is not None else None)
    with _ScriptFile(code) as path:
        return run(path)


def threaded_host_binary() -> str:
    """The threaded host; skips the calling test when this runtime has none."""
    value = _setting("VELKOR_THREADED_HOST", required=False)
    if not value:
        raise unittest.SkipTest("no threaded host for this runtime")
    return value


def threaded_host(code: str, threads: int = 1, requests: int = 1, waves: int = 1,
                  uri: str = "/index.php?t={t}&r={r}", remote_addr: str = "127.0.0.1",
                  ini=None, quiet: bool = False, rss_every: int = 0,
                  timeout: float = 120) -> Result:
    """Serves `code` from the threaded host: `waves` rounds of `threads`
    threads, each serving `requests` requests ({t} and {r} in `uri` and
    `remote_addr` are the thread's and the request's numbers)."""
    with _ScriptFile(code, "index.php") as path:
        cmd = [threaded_host_binary(), "--script", path, "--threads", str(threads),
               "--requests", str(requests), "--waves", str(waves), "--uri", uri,
               "--remote-addr", remote_addr]
        for item in extra_ini() + [f"extension={module_path()}"] + _ini_pairs(ini):
            cmd += ["-d", item]
        if quiet:
            cmd.append("--quiet")
        if rss_every:
            cmd += ["--rss-every", str(rss_every)]
        return check_sanitizer(_run(cmd, run_env(), timeout, None, None))


UNESCAPE = {"n": "\n", "r": "\r", "\\": "\\"}


def host_requests(result: Result) -> dict[tuple[int, int], str]:
    """The threaded host's requests: (thread, request) -> output."""
    pages = {}
    for line in result.stdout.splitlines():
        if not line.startswith("thread="):
            continue
        head, _, output = line.partition(" output=")
        thread, request = (int(part.split("=")[1]) for part in head.split())
        pages[(thread, request)] = re.sub(r"\\(.)", lambda m: UNESCAPE[m.group(1)], output)
    return pages


def cgi_environ(script_path: str, method: str = "GET", query: str | Mapping = "",
                body: bytes | None = None, content_type: str | None = None,
                extra: Mapping | None = None) -> dict[str, str]:
    """The variables a web server hands to a CGI program."""
    if not isinstance(query, str):
        query = urllib.parse.urlencode(query, doseq=True)
    name = "/" + os.path.basename(script_path)
    env = {
        "GATEWAY_INTERFACE": "CGI/1.1", "REDIRECT_STATUS": "200",
        "SCRIPT_FILENAME": os.path.abspath(script_path), "SCRIPT_NAME": name,
        "DOCUMENT_ROOT": os.path.dirname(os.path.abspath(script_path)),
        "REQUEST_METHOD": method, "QUERY_STRING": query,
        "REQUEST_URI": name + (f"?{query}" if query else ""),
        "SERVER_NAME": "localhost", "SERVER_PORT": "80", "SERVER_PROTOCOL": "HTTP/1.1",
        "SERVER_SOFTWARE": "velkor-tests", "HTTP_HOST": "localhost", "REMOTE_ADDR": "127.0.0.1",
        "REMOTE_PORT": "40000",
    }
    if body is not None:
        env["CONTENT_LENGTH"] = str(len(body))
        env["CONTENT_TYPE"] = content_type or "application/x-www-form-urlencoded"
    if method is None:
        del env["REQUEST_METHOD"]
    for key, value in (extra or {}).items():
        if value is None:
            env.pop(key, None)       # None: the server does not set it
        else:
            env[key] = str(value)
    return env


def split_cgi_output(out: bytes) -> tuple[dict[str, str], bytes]:
    """Separate the CGI header block from the body."""
    ends = [(i, len(sep)) for sep in (b"\r\n\r\n", b"\n\n") if (i := out.find(sep)) >= 0]
    if not ends:
        return {}, out
    pos, size = min(ends)
    headers = {}
    for line in out[:pos].decode(errors="replace").splitlines():
        key, _, value = line.partition(":")
        if key.strip():
            headers[key.strip()] = value.strip()
    return headers, out[pos + size:]


def php_cgi(source: str | os.PathLike | None = None, *, code: str | None = None,
            script: str | os.PathLike | None = None, env: Mapping | None = None,
            query: str | Mapping = "", method: str = "GET", ini=None,
            body: bytes | str | None = None, content_type: str | None = None,
            timeout: float = 20, sanitizer_check: bool = True, load_before: Iterable[str] = ()) -> Result:
    """Run php-cgi with the module on one request.

    `source` is a script path when it names an existing file, inline code
    otherwise; `code=` / `script=` say it explicitly.
    """
    if source is not None:
        if isinstance(source, os.PathLike) or os.path.isfile(str(source)):
            script = source
        else:
            code = str(source)
    if isinstance(body, str):
        body = body.encode()
    binary = php_cgi_binary()

    def run(path: str) -> Result:
        cmd = [binary] + php_args(ini, load_before=load_before)
        cgi = cgi_environ(path, method, query, body, content_type, env)
        res = _run(cmd, run_env(cgi), timeout, body if body is not None else b"", None)
        if sanitizer_check:
            check_sanitizer(res)
        res.headers, raw_body = split_cgi_output(res.stdout_bytes)
        res.body = raw_body.decode(errors="replace")
        status = res.header("Status")
        res.status = int(status.split()[0]) if status else 200
        return res

    if code is not None:
        with _ScriptFile(code) as path:
            return run(path)
    if script is None:
        raise ValueError("php_cgi needs a script path or code")
    return run(str(script))


# --------------------------------------------------------------------------
# Built-in web server


def free_port(host: str = "127.0.0.1") -> int:
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class ServerProcess:
    """A long-lived PHP process of a test: started by `start()`, stopped and
    checked by `stop(sanitizer_check)`; its output goes to files."""

    @staticmethod
    def _read(f) -> bytes:
        f.seek(0)
        data = f.read()
        f.close()
        return data

    def __enter__(self):
        return self.start()

    def __exit__(self, exc_type, *exc) -> None:
        # With a failure already on its way, do not hide it behind this one.
        self.stop(None if exc_type is None else False)

    def _launch(self, args: list[str], env: Mapping | None = None) -> None:
        """Starts `args` (a PHP binary and its options) under valgrind when
        the run asks for it, with output to files."""
        self.result = None
        self.log_dir = tempfile.mkdtemp(prefix="velkor-memcheck-") if under_valgrind() else None
        self.args = valgrind_prefix(self.log_dir) + args
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self._started = time.monotonic()
        self.proc = subprocess.Popen(self.args, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err, env=run_env(env), start_new_session=True)

    def stop(self, sanitizer_check: bool | None = None) -> Result:
        """SIGINT, then SIGKILL after 5 s (scaled); returns the server's output."""
        if self.result is not None:
            return self.result
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(scaled(5))
            except subprocess.TimeoutExpired:
                _kill_group(self.proc)
                self.proc.wait()
        _kill_group(self.proc)
        out, err = (self._read(f) for f in (self._out, self._err))
        self.result = Result(self.args, out.decode(errors="replace"), err.decode(errors="replace"),
                             self.proc.returncode, time.monotonic() - self._started, out,
                             memcheck=memcheck_logs(self.log_dir))
        check = self.sanitizer_check if sanitizer_check is None else sanitizer_check
        return check_sanitizer(self.result) if check else self.result




class PhpServer(ServerProcess):
    """`php -S` with the module, serving `docroot` on a free loopback port."""

    def __init__(self, docroot: str | os.PathLike, ini=None, env: Mapping | None = None,
                 host: str = "127.0.0.1", port: int | None = None,
                 router: str | None = None, sanitizer_check: bool = True,
                 startup_timeout: float = 10, load_before: Iterable[str] = ()):
        self.docroot, self.ini, self.env, self.host = str(docroot), ini, env, host
        self.load_before = list(load_before)
        self.port = port or free_port(host)
        self.router, self.sanitizer_check = router, sanitizer_check
        self.startup_timeout = startup_timeout
        self.proc: subprocess.Popen | None = None
        self.result: Result | None = None

    def start(self) -> "PhpServer":
        args = [php_cli_binary()] + php_args(self.ini, load_before=self.load_before)
        args += ["-S", f"{self.host}:{self.port}", "-t", self.docroot]
        args += [self.router] if self.router else []
        self._launch(args, self.env)
        self._wait_listening()
        return self

    def _wait_listening(self) -> None:
        deadline = time.monotonic() + scaled(self.startup_timeout)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError("php -S exited at start\n" + self.stop(False).describe())
            try:
                socket.create_connection((self.host, self.port), timeout=0.5).close()
                return
            except OSError:
                time.sleep(0.05)
        raise AssertionError("php -S did not start listening\n" + self.stop(False).describe())

    def get(self, path: str = "/", headers: Mapping | None = None, method: str = "GET",
            body: bytes | str | None = None, timeout: float = 20,
            via: str | None = None) -> tuple[int, dict, str]:
        """One HTTP request; returns (status, headers, body). `via`: the
        local address to connect to, for a server listening on several."""
        conn = http.client.HTTPConnection(via or self.host, self.port, timeout=scaled(timeout))
        try:
            conn.request(method, path, body=body, headers=dict(headers or {}))
            resp = conn.getresponse()
            data = resp.read().decode(errors="replace")
            return resp.status, dict(resp.getheaders()), data
        finally:
            conn.close()

class CgiFastcgiServer(ServerProcess):
    """php-cgi with the module serving FastCGI (`php-cgi -b`) on a Unix
    socket of its own, as one process, for `requests` requests. It exits by
    itself after the last one, through PHP's and the module's shutdown: a
    signal ends php-cgi without them, which memcheck would report as leaks."""

    def __init__(self, requests: int, ini=None, sanitizer_check: bool = True, startup_timeout: float = 10):
        self.requests = requests
        self.ini, self.sanitizer_check, self.startup_timeout = ini, sanitizer_check, startup_timeout
        self.address = os.path.join(tempfile.mkdtemp(prefix="velkor-fcgi-"), "socket")
        self.proc: subprocess.Popen | None = None
        self.result: Result | None = None

    def start(self) -> "CgiFastcgiServer":
        self._launch([php_cgi_binary()] + php_args(self.ini) + ["-b", self.address],
                     {"PHP_FCGI_MAX_REQUESTS": str(self.requests), "PHP_FCGI_CHILDREN": None})
        deadline = time.monotonic() + scaled(self.startup_timeout)
        while not os.path.exists(self.address):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("php-cgi -b did not start listening\n" + self.stop(False).describe())
            time.sleep(0.02)
        return self

    def stop(self, sanitizer_check: bool | None = None) -> Result:
        """Waits for the exit after the last request, then stops it as any
        other server (a test that failed early sent fewer requests)."""
        if self.proc is not None and self.result is None:
            try:
                self.proc.wait(scaled(10))
            except subprocess.TimeoutExpired:
                pass
        return super().stop(sanitizer_check)


def non_loopback_ipv4() -> str | None:
    """An IPv4 address of this host outside 127.0.0.0/8, or None. A
    connection to it from this host comes from that address, so a local
    server sees a client that is not on loopback. The runner gives every
    test file's network namespace one."""
    return os.environ.get("VELKOR_OUTSIDE_ADDRESS")


def php_server(docroot: str | os.PathLike, ini=None, **kwargs) -> PhpServer:
    """Context manager: `with php_server(root) as srv: srv.get("/x.php")`."""
    return PhpServer(docroot, ini=ini, **kwargs)


_opcache_available: bool | None = None


def opcache_ini() -> dict | None:
    """Settings that run scripts through OPcache, or None when this runtime
    has no OPcache to load."""
    global _opcache_available
    if _opcache_available is None:
        out = subprocess.run([php_cli_binary(), "-n", "-d", "zend_extension=opcache", "-m"],
                             capture_output=True, text=True, env=run_env())
        _opcache_available = "Zend OPcache" in out.stdout
    if not _opcache_available:
        return None
    # Tests write their scripts a moment before they run: without update
    # protection off, OPcache would compile them as PHP does without it for
    # their first two seconds, and the test would not see OPcache at all.
    return {"zend_extension": "opcache", "opcache.enable_cli": "1", "opcache.enable": "1",
            "opcache.file_update_protection": "0"}


_php_member: str | None = None


def expected_php_member() -> str:
    """The "php" member reports and events carry with this runtime's build:
    "8.4.1" for PHP 8.4, the PHP release itself for any other."""
    global _php_member
    if _php_member is None:
        out = subprocess.run([php_cli_binary(), "-n", "-r", "echo PHP_VERSION;"], capture_output=True, text=True,
                             env=run_env(), check=True).stdout.strip()
        _php_member = "8.4.1" if out.startswith("8.4.") else out
    return _php_member
