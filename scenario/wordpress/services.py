"""The services of the WordPress site, each a child process of the scenario
inside the build environment's WordPress layer: MariaDB, PHP-FPM (with or
without the module), nginx on the loopback, and the development agent.

Everything a run writes lives in one scratch folder, except what Debian's
packages put in fixed places (the database in /var/lib/mysql, the uploads
in /var/lib/wordpress/wp-content/uploads), which the layered root gives each
`scripts/devenv run-wordpress` fresh.
"""
from __future__ import annotations

import base64
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# Another build of the module (an earlier one, to compare figures) through
# VELKOR_SCENARIO_MODULE.
MODULE = Path(os.environ.get("VELKOR_SCENARIO_MODULE") or REPO / "build/php8.4/velkorprotect.so")
AGENT = REPO / "tools/agent/agent.py"
CHECK_PAGE = Path(__file__).resolve().parent / "jit.php"
USERS_PAGE = Path(__file__).resolve().parent / "users.php"

WORDPRESS = Path("/usr/share/wordpress")
CONTENT = Path("/var/lib/wordpress/wp-content")
UPLOADS = CONTENT / "uploads"
MYSQL_SOCKET = "/run/mysqld/mysqld.sock"
HOST = "localhost"
PORT = 80
DB_NAME, DB_USER, DB_PASSWORD = "wordpress", "wordpress", "scenario-db-password"

# What FPM writes when a worker did not end well.
CRASH_PATTERNS = (r"exited on signal \d+", r"exited with code [1-9]\d*", r"execution timed out",
                  r"SIGSEGV|SIGBUS|SIGABRT", r"PHP Fatal error")


def wait_for(what: str, predicate, timeout: float = 30, process: subprocess.Popen | None = None,
             log: Path | None = None) -> None:
    deadline = time.monotonic() + timeout
    while not predicate():
        if process is not None and process.poll() is not None:
            raise SystemExit(f"scenario: {what} exited with {process.returncode}\n{tail(log)}")
        if time.monotonic() > deadline:
            raise SystemExit(f"scenario: timed out waiting for {what}\n{tail(log)}")
        time.sleep(0.05)


def tail(path: Path | None, lines: int = 30) -> str:
    if path is None or not path.exists():
        return ""
    return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])


# Every service process started, so that none outlives the scenario
# whatever way it ends (stop_all).
STARTED: list[subprocess.Popen] = []


def spawn(args: list[str], **kwargs) -> subprocess.Popen:
    proc = subprocess.Popen(args, **kwargs)
    STARTED.append(proc)
    return proc


def stop_all() -> None:
    for proc in reversed(STARTED):
        stop_process(proc)


def stop_process(proc: subprocess.Popen | None, signum=signal.SIGTERM, timeout: float = 20) -> None:
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signum)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class MariaDB:
    def __init__(self, scratch: Path):
        self.log = scratch / "mariadb.log"
        self.proc: subprocess.Popen | None = None

    def start(self) -> None:
        run = Path("/run/mysqld")
        run.mkdir(parents=True, exist_ok=True)
        shutil.chown(run, "mysql", "mysql")
        self.proc = spawn(
            ["mariadbd", "--user=mysql", "--datadir=/var/lib/mysql", f"--socket={MYSQL_SOCKET}",
             "--skip-networking", f"--log-error={self.log}", "--pid-file=/run/mysqld/scenario.pid",
             # The site is small; a smaller pool starts faster.
             "--innodb-buffer-pool-size=64M"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for("MariaDB", lambda: subprocess.run(
            ["mariadb-admin", f"--socket={MYSQL_SOCKET}", "ping"], capture_output=True).returncode == 0,
            process=self.proc, log=self.log)
        self.sql(f"CREATE USER IF NOT EXISTS '{DB_USER}'@'localhost' IDENTIFIED BY '{DB_PASSWORD}';"
                 f"GRANT ALL ON {DB_NAME}.* TO '{DB_USER}'@'localhost';")

    def fresh_database(self) -> None:
        self.sql(f"DROP DATABASE IF EXISTS {DB_NAME}; CREATE DATABASE {DB_NAME} CHARACTER SET utf8mb4;")

    def sql(self, statements: str, database: str | None = None, xml: bool = False) -> str:
        args = ["mariadb", f"--socket={MYSQL_SOCKET}", "--batch"] + (["--xml"] if xml else [])
        args += [database] if database else []
        res = subprocess.run(args + ["-e", statements], capture_output=True, text=True)
        if res.returncode:
            raise SystemExit(f"scenario: SQL failed: {statements[:200]}\n{res.stderr}")
        return res.stdout

    def stop(self) -> None:
        stop_process(self.proc)


def write_wordpress_config(scratch: Path, run_name: str) -> Path:
    """Debian's wordpress reads /etc/wordpress/config-<host>.php. Fixed keys
    and salts keep them out of the database (where they would differ per
    run); external HTTP is blocked (no network here, and an update check
    would make the runs differ); cron runs only when the scenario asks for
    wp-cron.php; notices go to a log of each run, compared afterwards."""
    debug_log = scratch / f"wp-debug-{run_name}.log"
    debug_log.touch()
    shutil.chown(debug_log, "www-data", "www-data")
    salts = "".join(f"define('{name}', 'scenario {name.lower()} fixed for comparable runs');\n"
                    for name in ("AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
                                 "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"))
    config = Path(f"/etc/wordpress/config-{HOST}.php")
    config.write_text(f"""<?php
define('DB_NAME', '{DB_NAME}');
define('DB_USER', '{DB_USER}');
define('DB_PASSWORD', '{DB_PASSWORD}');
define('DB_HOST', 'localhost:{MYSQL_SOCKET}');
define('WP_CONTENT_DIR', '{CONTENT}');
{salts}define('WP_HTTP_BLOCK_EXTERNAL', true);
define('DISABLE_WP_CRON', true);
define('AUTOMATIC_UPDATER_DISABLED', true);
define('WP_DEBUG', true);
define('WP_DEBUG_DISPLAY', false);
define('WP_DEBUG_LOG', '{debug_log}');
""")
    return debug_log


def fresh_uploads() -> None:
    shutil.rmtree(UPLOADS, ignore_errors=True)
    UPLOADS.mkdir(parents=True)
    shutil.chown(UPLOADS, "www-data", "www-data")


class Fpm:
    """A php-fpm8.4 master with Debian's php.ini and extensions, OPcache with
    the tracing JIT, and optionally the module."""

    def __init__(self, scratch: Path, name: str, module: bool, workers: int = 2):
        self.dir = scratch / f"fpm-{name}"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.module, self.workers = module, workers
        # Socket paths are short (108 bytes at most), whatever the checkout's.
        self.socket = Path(f"/run/scenario-fpm-{name}.sock")
        self.error_log = self.dir / "fpm.log"
        self.proc: subprocess.Popen | None = None

    def start(self) -> "Fpm":
        # process_control_timeout: without a bound, a graceful stop sends the
        # workers SIGTERM right after SIGQUIT, and they die before their
        # module's shutdown report.
        config = self.dir / "fpm.conf"
        config.write_text(f"""\
[global]
pid = {self.dir}/fpm.pid
error_log = {self.error_log}
log_level = notice
daemonize = no
process_control_timeout = 20s

[www]
user = www-data
group = www-data
listen = {self.socket}
listen.owner = www-data
listen.group = www-data
pm = static
pm.max_children = {self.workers}
catch_workers_output = yes
decorate_workers_output = no
request_terminate_timeout = 120s
""")
        args = ["php-fpm8.4", "-F", "-y", str(config), "-c", "/etc/php/8.4/fpm/php.ini",
                "-d", "opcache.enable=1", "-d", "opcache.jit=tracing", "-d", "opcache.jit_buffer_size=32M"]
        if self.module:
            args += ["-d", f"extension={MODULE}"]
        self.proc = spawn(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.dir / "fpm.stderr", "wb"), cwd=self.dir)
        wait_for("php-fpm", lambda: ("ready to handle connections" in self.log() and self.socket.exists()
                                     and len(self.worker_pids()) == self.workers),
                 process=self.proc, log=self.error_log)
        return self

    @property
    def master_pid(self) -> int:
        return self.proc.pid

    def worker_pids(self) -> set[int]:
        pids = set()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = Path(f"/proc/{entry}/stat").read_text()
            except OSError:
                continue
            state, ppid = stat[stat.rfind(")") + 2:].split()[:2]
            if int(ppid) == self.proc.pid and state != "Z":
                pids.add(int(entry))
        return pids

    def log(self) -> str:
        try:
            return self.error_log.read_text(errors="replace")
        except OSError:
            return ""

    def stop(self) -> list[str]:
        """Graceful stop (workers finish, every process reports its
        shutdown); returns the crash signs found in the error log."""
        if self.proc is None:
            return []
        stop_process(self.proc, signal.SIGQUIT, 30)
        text = self.log() + (self.dir / "fpm.stderr").read_text(errors="replace")
        return [m.group(0) for p in CRASH_PATTERNS for m in re.finditer(p, text)]


class Nginx:
    def __init__(self, scratch: Path):
        self.dir = scratch / "nginx"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.proc: subprocess.Popen | None = None

    def start(self, fpm_socket: Path) -> None:
        config = self.dir / "nginx.conf"
        d = self.dir
        config.write_text(f"""\
daemon off;
user www-data;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 256; }}
http {{
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log {d}/access.log;
    client_body_temp_path {d}/body;
    fastcgi_temp_path {d}/fastcgi;
    proxy_temp_path {d}/proxy;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    client_max_body_size 32m;
    keepalive_requests 100000;
    upstream php {{ server unix:{fpm_socket}; }}
    server {{
        listen 127.0.0.1:{PORT};
        server_name {HOST};
        root {WORDPRESS};
        index index.php;
        # Debian keeps wp-content (themes, uploads) out of the code's folder.
        location /wp-content/ {{ alias {CONTENT}/; }}
        location = /scenario-check.php {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {CHECK_PAGE};
            fastcgi_pass php;
        }}
        location = /scenario-users.php {{
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME {USERS_PAGE};
            fastcgi_pass php;
        }}
        location / {{ try_files $uri $uri/ /index.php?$args; }}
        location ~ \\.php$ {{
            try_files $uri =404;
            include /etc/nginx/fastcgi_params;
            fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;
            fastcgi_pass php;
        }}
    }}
}}
""")
        self.proc = spawn(["nginx", "-c", str(config)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=open(d / "stderr", "wb"))

        def listening():
            try:
                socket.create_connection(("127.0.0.1", PORT), 0.2).close()
                return True
            except OSError:
                return False
        wait_for("nginx", listening, process=self.proc, log=d / "error.log")

    def stop(self) -> None:
        stop_process(self.proc, signal.SIGQUIT)


# The ways the site runs with the module, each with the config_id of its
# settings: the user-function sampling window closed or open, and a typical
# RASP set (20 functions a site's RASP code watches, and 5 lines of code
# that test the first argument).
WAYS = {"window closed": 1, "window open": 2, "RASP": 3}
RASP_FUNCTIONS = ["mysqli_query", "mysqli_real_query", "unserialize", "call_user_func", "call_user_func_array",
                  "preg_replace", "base64_decode", "gzinflate", "str_rot13", "file_get_contents", "curl_exec",
                  "fsockopen", "parse_str", "extract", "mail", "header", "ini_set", "putenv", "assert", "dl"]
RASP_CODE = """<?php
$a = $GLOBALS['__vsad_intercepted_fn_args'][0] ?? null;
if (is_string($a) && strpos($a, 'base64_decode(') !== false) {
    $GLOBALS['__vsad_action'] = 'block';
    $GLOBALS['__vsad_rasp'] = ['function' => $GLOBALS['__vsad_intercepted_fn_name']];
}
?>"""


class Agent:
    """tools/agent/agent.py with a settings file of this scenario's, logging
    every message it receives."""

    def __init__(self, scratch: Path, name: str):
        self.settings_file = scratch / f"agent-{name}.json"
        self.log = scratch / f"agent-{name}.jsonl"
        self.output = scratch / f"agent-{name}.out"
        self.proc: subprocess.Popen | None = None

    def write_settings(self, way: str) -> None:
        """The settings of one way of running the site with the module (see
        WAYS): config_id names the way in the module's reports."""
        settings = {
            "config_id": WAYS[way],
            # Call stacks with their arguments, so that a secret sent in
            # clear would be seen.
            "max_bytes_in_json": 51200, "max_string_len_in_json": 256, "max_filepath_len_in_json": 1024,
            "send_last_error": True,
        }
        if way == "window open":
            settings["user_function_sample_timeout"] = 3600
        if way == "RASP":
            settings.update(rasp_functions=RASP_FUNCTIONS, rinit_enabled=True,
                            rasp_eval=base64.b64encode(RASP_CODE.encode()).decode())
        self.settings_file.write_text(json.dumps({"settings": settings}, indent=1))

    def start(self, way: str) -> None:
        self.write_settings(way)
        self.proc = spawn(
            [sys.executable, str(AGENT), "--settings", str(self.settings_file), "--log", str(self.log),
             "--quiet", "--summary"],
            stdin=subprocess.DEVNULL, stdout=open(self.output, "wb"), stderr=subprocess.STDOUT)
        wait_for("the agent", lambda: "listening on" in self.output.read_text(errors="replace"),
                 process=self.proc, log=self.output)

    def records(self) -> list[dict]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines() if line.strip()]

    def stop(self) -> None:
        stop_process(self.proc)
