#!/usr/bin/env python3
"""A real WordPress site with and without the module (make scenario-wordpress).

    scripts/devenv run-wordpress python3 scenario/wordpress/scenario.py [options]

Runs inside the build environment's WordPress layer (scripts/devenv
run-wordpress), in a network namespace of its own: MariaDB, php-fpm8.4
(OPcache, tracing JIT) and nginx on 127.0.0.1:80. The site's first day
(browser.first_day) is played twice on a fresh database and a fresh uploads
folder: once without the module, once with it loaded in FPM and the
development agent listening with the user-function sampling window open.
Then:

- the two runs must agree: every step's HTTP status and page (nonces,
  dates, ids and generated passwords normalised), the database rows, the
  files in uploads, WordPress's own notice log;
- with the module, the agent must have received the upload as a deposit
  (its path and URL), the sampled wp_insert_user calls of the installer and
  of user-new.php, no byte holding either user's password, a shutdown
  report of the FPM master without any request count; the status page must
  work through FPM, and the JIT must stay on in every worker;
- figures: each step's wall time both ways, the front page's wall time per
  request without the module, with it and the window closed, with it and the
  window open, with it and a typical RASP set (20 functions, 5 lines of RASP
  code; rounds interleaved), and its instructions per request under
  callgrind (php-cgi) the same four ways.

Exits 1 with every difference and failed check listed.
"""
from __future__ import annotations

import argparse
import difflib
import hashlib
import json
import os
import re
import statistics
import subprocess
import sys
import shutil
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser as web  # noqa: E402
from services import (HOST, MODULE, REPO, UPLOADS, WAYS, WORDPRESS, Agent, Fpm, MariaDB, Nginx,  # noqa: E402
                      fresh_uploads, stop_all, write_wordpress_config)


def enter_namespace() -> None:
    """A network namespace of the scenario's own: port 80 and the agent's
    socket name are then free whatever else runs on the machine."""
    if os.environ.get("VELKOR_SCENARIO_NETNS") == "inside":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, VELKOR_SCENARIO_NETNS="inside")
    os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)


# ---------------------------------------------------------------------------
# Normalising what legitimately differs between two runs

PAGE_RULES = [
    # Generated passwords offered by the forms.
    (re.compile(r'data-pw="[^"]*"'), 'data-pw="<generated>"'),
    (re.compile(r"\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:[+-]\d{2}:?\d{2}|Z)?"), "<datetime>"),
    (re.compile(r"\b\d{4}/\d{2}/\d{2} at \d{1,2}:\d{2} ?[ap]m"), "<datetime>"),
    (re.compile(r"\b\d{1,2}:\d{2}(?::\d{2})? ?(?:am|pm|AM|PM)\b"), "<time>"),
    # The media list says "N secs ago", or the date when the upload is not a
    # second old yet.
    (re.compile(r"\b\d+ (?:sec|secs|second|seconds|min|mins|minute|minutes) ago\b"), "<date>"),
    (re.compile(r"\b\d{4}/\d{2}/\d{2}\b"), "<date>"),
    # Dates as the site shows them, and the year and month folders of
    # uploads (two runs on either side of midnight or of a month's end).
    (re.compile(r"\b(?:January|February|March|April|May|June|July|August|September|October|November|December)"
                r" \d{1,2}, \d{4}\b"), "<date>"),
    (re.compile(r"\b20\d\d/(?:0[1-9]|1[0-2])/"), "<yyyy>/<mm>/"),
    # The fields of a post's date in the quick-edit forms.
    (re.compile(r'(class="(?:hh|mn|ss|jj|aa)">)\d+<'), r"\1<n><"),
    (re.compile(r'(name="(?:hidden_|cur_)?(?:hh|mn|ss|jj|mm|aa)" value=")\d+"'), r'\1<n>"'),
    # The settings page's examples of time formats, shown with the time now.
    (re.compile(r'(class="date-time-text[^"]*">)[^<]*<'), r"\1<now><"),
    # Nonces are ten hexadecimal digits, and one in a hundred has no letter:
    # nonces and Unix times in seconds share one placeholder.
    (re.compile(r"(?<![0-9A-Za-z])[0-9a-f]{10}(?![0-9A-Za-z])"), "<nonce or time>"),
    # Unix times in milliseconds (this century).
    (re.compile(r"(?<!\d)1[789]\d{11}(?!\d)"), "<timestamp>"),
    (re.compile(r"(?<![0-9A-Za-z])[0-9a-fA-F]{16,}(?![0-9A-Za-z])"), "<hex>"),
    # WordPress 6.8's password hashes (bcrypt behind "$wp").
    (re.compile(r"\$wp\$2y\$\d\d\$[./A-Za-z0-9]{53}"), "<password hash>"),
    (re.compile(r"\$P\$[./A-Za-z0-9]{31}"), "<password hash>"),
    # PHP's error log lines.
    (re.compile(r"\b\d{1,2}-[A-Z][a-z]{2}-\d{4} \d{2}:\d{2}:\d{2} UTC\b"), "<log time>"),
]


def normalise(text: str) -> str:
    for pattern, replacement in PAGE_RULES:
        text = pattern.sub(replacement, text)
    return text


# ---------------------------------------------------------------------------
# One run of the flow

# Users added in one request after the snapshots (scenario/wordpress/users.php).
BULK_USERS = 200

DB_QUERIES = {
    "users": "SELECT ID, user_login, user_pass, user_nicename, user_email, user_url, user_registered, "
             "user_activation_key, user_status, display_name FROM wp_users ORDER BY ID",
    "usermeta": "SELECT user_id, meta_key, meta_value FROM wp_usermeta ORDER BY user_id, meta_key",
    "posts": "SELECT ID, post_author, post_date, post_date_gmt, post_content, post_title, post_excerpt, "
             "post_status, comment_status, ping_status, post_name, post_modified, post_modified_gmt, "
             "post_parent, guid, menu_order, post_type, post_mime_type, comment_count FROM wp_posts ORDER BY ID",
    "postmeta": "SELECT post_id, meta_key, meta_value FROM wp_postmeta ORDER BY post_id, meta_key, meta_id",
    "options": "SELECT option_name, option_value, autoload FROM wp_options ORDER BY option_name",
    "comments": "SELECT comment_ID, comment_post_ID, comment_author, comment_author_email, comment_date, "
                "comment_content, comment_approved, comment_type, user_id FROM wp_comments ORDER BY comment_ID",
    "terms": "SELECT t.term_id, t.name, t.slug, x.taxonomy, x.parent, x.count FROM wp_terms t "
             "JOIN wp_term_taxonomy x USING (term_id) ORDER BY t.term_id",
    "term relationships": "SELECT object_id, term_taxonomy_id FROM wp_term_relationships "
                          "ORDER BY object_id, term_taxonomy_id",
}


def database_rows(db: MariaDB) -> dict[str, list[str]]:
    tables = {}
    for name, query in DB_QUERIES.items():
        root = ET.fromstring(db.sql(query, database="wordpress", xml=True))
        rows = []
        for row in root.iter("row"):
            values = {f.get("name"): (f.text or "") for f in row.iter("field")}
            if values.get("option_name") == "cron":
                # Keyed by the second each event is due, so events that two
                # runs scheduled a second apart group differently: what is
                # compared is which hooks are scheduled, and how often.
                values["option_value"] = sorted(re.findall(
                    r's:\d+:"([^"]+)";a:1:\{s:32:"[0-9a-f]{32}";a:\d+:\{s:8:"schedule";(s:\d+:"[a-z]+"|b:0)',
                    values["option_value"]))
            rows.append(normalise(json.dumps(values, ensure_ascii=False)))
        tables[name] = rows
    return tables


def uploads_tree() -> dict[str, str]:
    files = {}
    for path in sorted(UPLOADS.rglob("*")):
        if path.is_file():
            data = path.read_bytes()
            files[normalise(str(path.relative_to(UPLOADS)))] = \
                f"{len(data)} bytes sha256 {hashlib.sha256(data).hexdigest()}"
    return files


@dataclass
class Run:
    name: str
    steps: list = field(default_factory=list)
    database: dict = field(default_factory=dict)
    uploads: dict = field(default_factory=dict)
    notices: str = ""
    upload_answer: dict = field(default_factory=dict)
    jit: list = field(default_factory=list)
    status_page: web.Step | None = None
    master_pid: int = 0
    crashes: list = field(default_factory=list)
    agent_records: list = field(default_factory=list)
    agent_bytes: bytes = b""
    bulk: dict = field(default_factory=dict)
    workers: int = 0
    seconds: float = 0.0


def jit_by_worker(workers: int) -> list[dict]:
    """What each worker's OPcache says of the JIT: requests sent together
    that each keep their worker busy for a while, until every worker
    answered (the page is placed beside the site, see services.Nginx)."""
    seen: dict[int, dict] = {}
    for _ in range(5):
        answers: list = [None] * workers

        def ask(i):
            answers[i] = web.Browser().request("jit", "/scenario-check.php?wait=300", record=False)
        threads = [threading.Thread(target=ask, args=(i,)) for i in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for answer in answers:
            if answer is None or answer.status != 200:
                raise SystemExit(f"scenario: the JIT check page failed: {answer and answer.body[:500]}")
            doc = json.loads(answer.body)
            seen[doc["pid"]] = doc
        if len(seen) >= workers:
            break
    return list(seen.values())


def play(name: str, scratch: Path, db: MariaDB, nginx: Nginx, with_module: bool) -> Run:
    run = Run(name)
    started = time.monotonic()
    db.fresh_database()
    fresh_uploads()
    notices = write_wordpress_config(scratch, name)
    agent = None
    if with_module:
        agent = Agent(scratch, name)
        agent.start("window open")
    fpm = Fpm(scratch, name, module=with_module)
    try:
        fpm.start()
        run.master_pid, run.workers = fpm.master_pid, fpm.workers
        nginx.start(fpm.socket)
        b = web.Browser()
        answers = web.first_day(b)
        run.steps = b.steps
        run.upload_answer = answers["upload"]
        run.database = database_rows(db)
        run.uploads = uploads_tree()
        run.jit = jit_by_worker(fpm.workers)
        bulk = b.request("bulk users", f"/scenario-users.php?count={BULK_USERS}", record=False)
        b.expect(bulk, 200, '"made"')
        run.bulk = json.loads(bulk.body)
        run.bulk["seconds"] = bulk.seconds
        if with_module:
            run.status_page = b.request("status page", "/index.php???status??", record=False)
    finally:
        nginx.stop()
        run.crashes = fpm.stop()
        if agent:
            agent.stop()
            run.agent_records = agent.records()
            run.agent_bytes = agent.log.read_bytes() if agent.log.exists() else b""
    run.notices = normalise(notices.read_text(errors="replace"))
    run.seconds = time.monotonic() - started
    return run


# ---------------------------------------------------------------------------
# Checks

class Problems(list):
    def add(self, text: str) -> None:
        self.append(text)
        print(f"  FAIL: {text.splitlines()[0]}", flush=True)


def short_diff(a: str, b: str, what: str, lines: int = 40) -> str:
    diff = list(difflib.unified_diff(a.splitlines(), b.splitlines(), "without the module", "with the module",
                                     lineterm="", n=1))
    more = f"\n  ... {len(diff) - lines} more diff lines" if len(diff) > lines else ""
    return f"{what}:\n" + "\n".join("  " + line[:300] for line in diff[:lines]) + more


def check_complete(run: Run, problems: Problems) -> None:
    """What the comparison stands on is there: two users, the image and
    the smaller sizes WordPress made of it, an attachment."""
    if len(run.database.get("users", [])) != 2:
        problems.add(f"{run.name}: {len(run.database.get('users', []))} users in the database, expected 2")
    if not any('"attachment"' in row for row in run.database.get("posts", [])):
        problems.add(f"{run.name}: no attachment among the posts")
    images = [name for name in run.uploads if name.endswith(".png")]
    if len(images) < 2 or not any(name.endswith("/" + web.IMAGE_NAME) for name in images):
        problems.add(f"{run.name}: uploads hold {sorted(run.uploads)}, expected the image and its smaller sizes")


def compare_runs(a: Run, b: Run, problems: Problems) -> None:
    if [s.name for s in a.steps] != [s.name for s in b.steps]:
        problems.add(f"the runs played different steps: {[s.name for s in a.steps]} / {[s.name for s in b.steps]}")
    for x, y in zip(a.steps, b.steps):
        if x.status != y.status:
            problems.add(f"step {x.name!r}: HTTP {x.status} without the module, {y.status} with it")
        lx = normalise(x.headers.get("Location", ""))
        ly = normalise(y.headers.get("Location", ""))
        if lx != ly:
            problems.add(f"step {x.name!r}: redirected to {lx!r} without the module, {ly!r} with it")
        if x.headers.get("Content-Type", "").startswith("image/"):
            if x.raw != y.raw:
                problems.add(f"step {x.name!r}: the image served differs")
            continue
        nx, ny = normalise(x.body), normalise(y.body)
        if nx != ny:
            problems.add(short_diff(nx.replace("><", ">\n<"), ny.replace("><", ">\n<"),
                                    f"step {x.name!r}: the pages differ"))
    for table in a.database:
        if a.database[table] != b.database[table]:
            problems.add(short_diff("\n".join(a.database[table]), "\n".join(b.database[table]),
                                    f"database table {table}: rows differ"))
    if a.uploads != b.uploads:
        problems.add(short_diff("\n".join(f"{k}: {v}" for k, v in a.uploads.items()),
                                "\n".join(f"{k}: {v}" for k, v in b.uploads.items()), "uploads differ"))
    if a.notices != b.notices:
        problems.add(short_diff(a.notices, b.notices, "WordPress's notice log differs"))


def check_jit(run: Run, problems: Problems) -> None:
    for worker in run.jit:
        jit = worker.get("jit") or {}
        if not worker.get("opcache") or not jit.get("enabled") or not jit.get("on"):
            problems.add(f"{run.name}: worker {worker['pid']}: OPcache's JIT is not on: {json.dumps(worker)}")
        elif not jit.get("buffer_free", 0) < jit.get("buffer_size", 0):
            problems.add(f"{run.name}: worker {worker['pid']}: the JIT compiled nothing: {json.dumps(jit)}")
        if worker.get("module") != (run.name == "with"):
            problems.add(f"{run.name}: worker {worker['pid']}: module loaded: {worker.get('module')}")
    if len(run.jit) < 2:
        problems.add(f"{run.name}: only {len(run.jit)} worker answered the JIT check")


def check_bulk(run: Run, problems: Problems) -> None:
    """The users page added every user, with the JIT compiling its loop."""
    if run.bulk.get("made") != BULK_USERS or not run.bulk.get("jit_on") \
            or not run.bulk.get("jit_compiled_during_loop"):
        problems.add(f"{run.name}: the bulk users page gave {run.bulk}, expected {BULK_USERS} users made "
                     f"with the JIT on and compiling during the loop")


def check_module_run(run: Run, problems: Problems) -> None:
    docs = [r for r in run.agent_records if isinstance(r.get("doc"), dict)]
    transports = {r["transport"] for r in run.agent_records}
    if transports != {"stream"}:
        problems.add(f"the agent got messages over {sorted(transports)}, expected the stream only")

    # The upload, as a deposit.
    url_path = urllib.parse.urlparse(run.upload_answer.get("url", "")).path
    expected_path = str(UPLOADS / url_path.removeprefix("/wp-content/uploads/"))
    deposits = [r["doc"] for r in docs if r["kind_name"] == "deposit"]
    found = [d for d in deposits if d.get("path") == expected_path]
    if not found:
        problems.add(f"no deposit event for the upload {expected_path}; deposits: "
                     f"{[(d.get('intercepted_function'), d.get('path')) for d in deposits]}")
    else:
        d = found[0]
        want = {"intercepted_function": "move_uploaded_file", "url": f"http://{HOST}/wp-admin/async-upload.php"}
        for key, value in want.items():
            if d.get(key) != value:
                problems.add(f"the upload's deposit has {key} {d.get(key)!r}, expected {value!r}")
        if not d.get("new"):
            problems.add(f"the upload's deposit does not say the file is new: {json.dumps(d)[:500]}")
        if not Path(expected_path).is_file() or \
                normalise(url_path.removeprefix("/wp-content/uploads/")) not in run.uploads:
            problems.add(f"the deposited file {expected_path} is not in uploads")

    # The wider watch: the image's smaller sizes, which GD writes, are
    # reported too; files PHP writes itself (sessions, OPcache's, upload
    # temporaries) never are.
    sizes = [d for d in deposits if str(d.get("intercepted_function", "")).startswith("image")
             and str(d.get("path", "")).startswith(str(UPLOADS) + "/")]
    if not sizes:
        problems.add(f"no deposit for the image's smaller sizes; deposits: "
                     f"{[(d.get('intercepted_function'), d.get('path')) for d in deposits]}")
    for d in deposits:
        path = str(d.get("path", ""))
        if path.startswith(("/tmp/", "/var/lib/php/")) or "opcache" in path:
            problems.add(f"a deposit for a file PHP writes itself: {d.get('intercepted_function')} {path}")

    # The sampled user functions.
    sampled = [r["doc"] for r in docs if r["kind_name"] == "signal"
               and str(r["doc"].get("intercepted_function", "")).split("::")[-1]
               in ("wp_insert_user", "wp_create_user")]
    for where, page in (("the installer", "/wp-admin/install.php?step=2"), ("user-new.php", "/wp-admin/user-new.php")):
        calls = [d for d in sampled if d.get("url") == f"http://{HOST}{page}"]
        if not any(d.get("intercepted_function") == "wp_insert_user" for d in calls):
            problems.add(f"no sampled wp_insert_user call from {where}; sampled: "
                         f"{[(d.get('intercepted_function'), d.get('url')) for d in sampled]}")
        for d in calls:
            frames = d.get("backtrace") or []
            if not frames or frames[0].get("function") != d.get("intercepted_function"):
                problems.add(f"the sampled {d.get('intercepted_function')} call from {where} has a stack "
                             f"that does not start at it: {json.dumps(frames)[:600]}")
    # Every call of the bulk page's loop, most of them from JIT-compiled code.
    bulk = [d for d in sampled if "/scenario-users.php" in d.get("url", "")]
    logins = sorted({a.get("user_login") for d in bulk for a in (d.get("backtrace") or [{}])[0].get("args", [])
                     if isinstance(a, dict)})
    if len(bulk) != BULK_USERS or len(logins) != BULK_USERS:
        problems.add(f"the bulk users page called wp_insert_user {BULK_USERS} times; the agent received "
                     f"{len(bulk)} sampled calls naming {len(logins)} users")
    if any('"user_pass": "(secret)"' not in json.dumps(d) for d in bulk):
        problems.add("a sampled call of the bulk users page does not mark user_pass (secret)")
    install = [d for d in sampled if d.get("url", "").endswith("install.php?step=2")]
    if install and web.ADMIN["login"] not in json.dumps(install):
        problems.add("the installer's sampled calls carry no arguments (the secret check would prove nothing)")
    if sampled and "(secret)" not in json.dumps(sampled):
        problems.add("no argument of a sampled call was marked (secret)")

    # No password in clear, anywhere in what the agent received.
    if b"Bulk7pass" in run.agent_bytes:
        problems.add("the agent received a password of the bulk users page in clear")
    for user in (web.ADMIN, web.EDITOR):
        if user["password"].encode() in run.agent_bytes:
            where = [r["kind_name"] + " " + str((r.get("doc") or {}).get("intercepted_function"))
                     for r in run.agent_records if user["password"] in json.dumps(r)]
            problems.add(f"the agent received {user['login']}'s password in clear, in: {where}")

    # The status page through FPM.
    page = run.status_page
    if page is None or page.status != 200 or "<title>Velkor Divovuz</title>" not in page.body:
        problems.add(f"the status page did not come through FPM: "
                     f"{page and page.status} {page and page.body[:300]!r}")
    elif '">OK</td>' not in page.body or "<td>AUDS</td>" not in page.body:
        problems.add(f"the status page is not OK on the stream: {page.body[-900:]}")

    # The master served no request, so reports none.
    master = [r["doc"] for r in docs if r["kind_name"] == "report" and r.get("pid") == run.master_pid]
    shutdown = [d for d in master if d.get("status") == "shutdown"]
    if not shutdown:
        problems.add(f"no shutdown report from the FPM master (pid {run.master_pid}); reports from it: "
                     f"{[d.get('status') for d in master]}")
    for d in shutdown:
        counted = {k: v for k, v in (d.get("stats") or {}).items() if k.startswith("total_requests_") and v}
        if counted:
            problems.add(f"the FPM master's shutdown report counts requests: {counted}")
    workers = {r.get("pid") for r in docs if r["kind_name"] == "report" and r["doc"].get("status") == "shutdown"
               and r.get("pid") != run.master_pid}
    if len(workers) != run.workers:
        problems.add(f"{len(workers)} workers sent a shutdown report, expected all {run.workers}")


# ---------------------------------------------------------------------------
# Figures

def front_page_wall(scratch: Path, nginx: Nginx, requests: int, rounds: int = 4) -> dict[str, list[float]]:
    """Seconds per front-page request over `requests` requests per way, in
    interleaved rounds (a shared machine drifts), each way on a freshly
    started FPM warmed by 10 requests first."""
    per_round = max(1, requests // rounds)
    ways = {"without": [], **{way: [] for way in WAYS}}
    agent = Agent(scratch, "figures")
    agent.start("window closed")
    try:
        for r in range(rounds):
            for way, times in ways.items():
                with_module = way != "without"
                if with_module:
                    agent.write_settings(way)
                fpm = Fpm(scratch, f"figures-{r}-{way.replace(' ', '-')}", module=with_module).start()
                nginx.start(fpm.socket)
                b = web.Browser()
                for _ in range(10):
                    b.expect(b.request("warm", "/", record=False), 200)
                for _ in range(per_round):
                    times.append(b.expect(b.request("front page", "/", record=False), 200).seconds)
                nginx.stop()
                crashes = fpm.stop()
                if crashes:
                    raise SystemExit(f"scenario: FPM reported {crashes} while timing the front page")
                if with_module:
                    expect_settings(agent, fpm.master_pid, way)
    finally:
        agent.stop()
    return ways


def expect_settings(agent: Agent, pid: int, way: str) -> None:
    """The module of process `pid` ended with the settings of `way` in
    force: its shutdown report names their config_id (see WAYS)."""
    want = WAYS[way]
    docs = [r["doc"] for r in agent.records() if r["kind_name"] == "report" and r.get("pid") == pid
            and r["doc"].get("status") == "shutdown"]
    if [d.get("config_id") for d in docs] != [want]:
        raise SystemExit(f"scenario: the module (pid {pid}) did not run with the settings of \"{way}\": "
                         f"its shutdown reports name config_id {[d.get('config_id') for d in docs]}, expected {want}")


def callgrind_instructions(scratch: Path, requests: int) -> dict[str, float]:
    """Instructions of one front-page request of php-cgi -T (N+1 runs minus 1
    run, so start-up, shutdown and the first request's loading cancel out),
    with OPcache but without its JIT: the tracing JIT patches code it already
    ran, which valgrind follows only when it checks every write for code
    (--smc-check=all-non-file), at twice the time. No time limit: under
    callgrind the first request takes longer than php.ini's 30 s."""
    env = {"PATH": os.environ["PATH"], "GATEWAY_INTERFACE": "CGI/1.1", "REDIRECT_STATUS": "200",
           "REQUEST_METHOD": "GET", "SCRIPT_FILENAME": str(WORDPRESS / "index.php"), "SCRIPT_NAME": "/index.php",
           "REQUEST_URI": "/", "QUERY_STRING": "", "HTTP_HOST": HOST, "SERVER_NAME": HOST, "SERVER_PORT": "80",
           "SERVER_PROTOCOL": "HTTP/1.1", "REMOTE_ADDR": "127.0.0.1", "DOCUMENT_ROOT": str(WORDPRESS),
           "PHP_INI_SCAN_DIR": "/etc/php/8.4/cgi/conf.d"}

    def run_cgi(module: bool, runs: int, way: str, counted: bool) -> int:
        """`runs` front pages from one php-cgi; under callgrind when
        `counted`, then returns the instructions it counted."""
        # The first request of each run loads the scripts from OPcache's file
        # cache, which a first run without valgrind fills, instead of
        # compiling them all: a smaller cost to cancel out, in far less time.
        cache = scratch / f"opcache-{way.replace(' ', '-')}"
        cache.mkdir(exist_ok=True)
        args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] if counted else []
        args += ["php-cgi8.4", "-d", "max_execution_time=0", "-d", "opcache.enable=1", "-d", "opcache.jit=disable",
                 "-d", f"opcache.file_cache={cache}"]
        if module:
            args += ["-d", f"extension={MODULE}"]
        proc = subprocess.Popen(args + ["-q", "-T", str(runs)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=str(WORDPRESS))
        out, err = proc.communicate()
        if proc.returncode or out.count("Scenario Site") < runs:
            raise SystemExit(f"scenario: php-cgi's front page failed ({' '.join(args)}):\n{err[-2000:]}\n"
                             f"{out[:500]}")
        if module:
            expect_settings(agent, proc.pid, way)
        if not counted:
            return 0
        found = re.search(r"Collected : (\d+)", err)
        if not found:
            raise SystemExit(f"scenario: callgrind counted nothing:\n{err[-2000:]}")
        return int(found.group(1))

    results = {}
    agent = Agent(scratch, "callgrind")
    agent.start("window closed")
    try:
        for way in ("without", *WAYS):
            module = way != "without"
            if module:
                agent.write_settings(way)
            run_cgi(module, 1, way, counted=False)
            many = run_cgi(module, requests + 1, way, counted=True)
            results[way] = (many - run_cgi(module, 1, way, counted=True)) / requests
    finally:
        agent.stop()
    return results


def print_figures(a: Run, b: Run, wall: dict | None, instructions: dict | None) -> None:
    print("\nWall time per step (ms; one request each):")
    print(f"  {'step':22} {'without':>9} {'with':>9} {'extra':>8}")
    for x, y in zip(a.steps, b.steps):
        print(f"  {x.name:22} {x.seconds * 1e3:9.1f} {y.seconds * 1e3:9.1f} {(y.seconds - x.seconds) * 1e3:+8.1f}")
    print(f"  {'users page (200 users)':22} {a.bulk.get('seconds', 0) * 1e3:9.1f} {b.bulk.get('seconds', 0) * 1e3:9.1f} "
          f"{(b.bulk.get('seconds', 0) - a.bulk.get('seconds', 0)) * 1e3:+8.1f}")
    print(f"  {'whole run':22} {a.seconds:8.1f}s {b.seconds:8.1f}s")
    if wall:
        base = statistics.median(wall["without"])
        print(f"\nFront page, wall time per request ({len(wall['without'])} requests each way, "
              f"interleaved rounds; median and mean):")
        for way, times in wall.items():
            med, mean = statistics.median(times), statistics.mean(times)
            print(f"  {way:15} median {med * 1e3:7.2f} ms  mean {mean * 1e3:7.2f} ms  ratio {med / base:6.3f}")
    if instructions:
        base = instructions["without"]
        print("\nFront page, instructions per request (callgrind, php-cgi -T, OPcache without the JIT):")
        for way, value in instructions.items():
            print(f"  {way:15} {value:14,.0f}  extra {value - base:+12,.0f}  ratio {value / base:7.4f}")
        print("  goal with the window open, and with the RASP set: ratio at most 1.0100")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--front-requests", type=int, default=200, help="front-page requests timed each way")
    parser.add_argument("--callgrind-requests", type=int, default=5,
                        help="front-page requests counted under callgrind each way (0: none)")
    opts = parser.parse_args()
    enter_namespace()
    if not MODULE.is_file():
        raise SystemExit(f"scenario: {MODULE} is not built")
    started = time.monotonic()
    # In the checkout, so that the logs outlive the layered root.
    scratch = REPO / "build/scenario-wordpress"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    db = MariaDB(scratch)
    nginx = Nginx(scratch)
    problems = Problems()
    timings = {}
    try:
        t = time.monotonic()
        db.start()
        timings["MariaDB start"] = time.monotonic() - t
        runs = {}
        for name, with_module in (("without", False), ("with", True)):
            print(f"scenario: the site's first day {name} the module", flush=True)
            runs[name] = play(name, scratch, db, nginx, with_module)
            timings[f"run {name} the module"] = runs[name].seconds
            for crash in runs[name].crashes:
                problems.add(f"{name}: FPM reports {crash!r}")
        a, b = runs["without"], runs["with"]
        print("scenario: comparing the runs", flush=True)
        check_complete(a, problems)
        check_complete(b, problems)
        compare_runs(a, b, problems)
        check_jit(a, problems)
        check_jit(b, problems)
        check_bulk(a, problems)
        check_bulk(b, problems)
        check_module_run(b, problems)
        wall = instructions = None
        if opts.front_requests > 0:
            print("scenario: timing the front page", flush=True)
            t = time.monotonic()
            wall = front_page_wall(scratch, nginx, opts.front_requests)
            timings["front page timing"] = time.monotonic() - t
        if opts.callgrind_requests > 0:
            print("scenario: counting the front page's instructions (callgrind)", flush=True)
            t = time.monotonic()
            instructions = callgrind_instructions(scratch, opts.callgrind_requests)
            timings["callgrind"] = time.monotonic() - t
        print_figures(a, b, wall, instructions)
        sampled = [r["doc"] for r in b.agent_records if r["kind_name"] == "signal"]
        kinds = {}
        for r in b.agent_records:
            kinds[r["kind_name"]] = kinds.get(r["kind_name"], 0) + 1
        print(f"\nThe agent received (with the module): {kinds}")
        calls: dict = {}
        for d in sampled:
            key = (d.get("intercepted_function"), d.get("url"))
            calls[key] = calls.get(key, 0) + 1
        for (function, url), n in calls.items():
            print(f"  sampled {function} from {url}{f' ({n} calls)' if n > 1 else ''}")
        for d in (r["doc"] for r in b.agent_records if r["kind_name"] == "deposit"):
            print(f"  deposit {d.get('intercepted_function')} {d.get('path')} from {d.get('url')}")
    finally:
        nginx.stop()
        db.stop()
        stop_all()
    timings["total"] = time.monotonic() - started
    print("\nTimings: " + ", ".join(f"{k} {v:.1f} s" for k, v in timings.items()))
    if problems:
        print(f"\nscenario-wordpress: {len(problems)} problem(s):")
        for p in problems:
            print("- " + p)
        print(f"(files of this run: {scratch})")
        return 1
    print("\nscenario-wordpress: the runs agree and every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
