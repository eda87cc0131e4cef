#!/usr/bin/env python3
"""The demo: the module protecting a small vulnerable site, end to end.

    python3 demo/run.py [--keep] [--port 8080] [--php php8.4] [--module build/php8.4/velkorprotect.so]

Starts the development agent (tools/agent/agent.py) with demo/agent-settings.json,
then PHP's built-in web server with the module on a copy of demo/site, and
plays a short attack: a command injection, a web-shell upload and posted
encoded code, each next to a harmless request. For every step it shows the
request, what the agent received and answered, and what the client got.
Exits 1 when a step did not end as expected. With --keep, the site and the
agent stay up for requests by hand until Ctrl-C.
"""
from __future__ import annotations

import argparse
import base64
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
BLOCK = "Velkor Divovuz: malware detected - execution halted"
WEB_SHELL = "<?php system($_GET['cmd'] ?? 'id');\n"


class Demo:

    def __init__(self, opts):
        self.opts = opts
        self.root = tempfile.mkdtemp(prefix="velkor-demo-")
        self.site = os.path.join(self.root, "site")
        shutil.copytree(os.path.join(HERE, "site"), self.site)
        self.log = os.path.join(self.root, "agent.jsonl")
        self.lines: queue.Queue[str] = queue.Queue()
        self.procs: list[subprocess.Popen] = []
        self.failures = 0

    # ---- processes

    def start(self) -> None:
        agent = subprocess.Popen(
            [sys.executable, "-u", os.path.join(REPO, "tools", "agent", "agent.py"),
             "--settings", os.path.join(HERE, "agent-settings.json"), "--log", self.log, "--summary"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.procs.append(agent)
        threading.Thread(target=self.read_agent, args=(agent,), daemon=True).start()
        self.wait_for_line("listening on", 10)
        server = subprocess.Popen(
            [self.opts.php, "-n", "-d", f"extension={self.opts.module}", "-d", "velkorprotect.log_all_commands=1",
             "-d", "file_uploads=1", "-S", f"127.0.0.1:{self.opts.port}", "-t", self.site],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, start_new_session=True)
        self.procs.append(server)
        self.wait_listening(server)
        time.sleep(0.3)
        self.drain(quiet=True)

    def read_agent(self, agent: subprocess.Popen) -> None:
        for line in agent.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for_line(self, text: str, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if text in line:
                return
        raise SystemExit(f"demo: the agent did not start ({text!r} not seen)")

    def wait_listening(self, server: subprocess.Popen) -> None:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if server.poll() is not None:
                raise SystemExit("demo: PHP's web server did not start:\n" + server.stderr.read())
            try:
                urllib.request.urlopen(self.url("/"), timeout=1).read()
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("demo: PHP's web server did not answer")

    def stop(self) -> None:
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for proc in self.procs:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        time.sleep(0.1)
        summary = self.drain(quiet=True)
        counts = [line for line in summary if line.startswith("  ")]
        if counts:
            print("\nagent summary:\n" + "\n".join(counts))
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- requests

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.opts.port}{path}"

    def request(self, method: str, path: str, fields=None, upload=None) -> tuple[int, str]:
        data, headers = None, {}
        if upload:
            name, content = upload
            boundary = uuid.uuid4().hex
            data = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{name}\"\r\n"
                    f"Content-Type: application/octet-stream\r\n\r\n").encode() + content + \
                f"\r\n--{boundary}--\r\n".encode()
            headers["Content-Type"] = f"multipart/form-data; boundary={boundary}"
        elif fields:
            data = urllib.parse.urlencode(fields).encode()
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        req = urllib.request.Request(self.url(path), data=data, headers=headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=10) as res:
                return res.status, res.read().decode(errors="replace")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode(errors="replace")

    def drain(self, quiet: bool = False) -> list[str]:
        got = []
        while True:
            try:
                got.append(self.lines.get(timeout=0.25 if not got else 0.1))
            except queue.Empty:
                return got

    # ---- the attack

    def step(self, number: int, title: str, method: str, path: str, expect: str, success: str | tuple,
             fields=None, upload=None, check=None) -> None:
        print(f"\n[{number}] {title}")
        shown = path if not upload else f"{path} (file {upload[0]})"
        print(f"    request:  {method} {shown}" + (f"  {fields}" if fields else ""))
        status, body = self.request(method, path, fields, upload)
        time.sleep(0.2)
        received = [line for line in self.drain() if not line.startswith("agent:")]
        for i, line in enumerate(received or ["(nothing)"]):
            print(("    agent:    " if i == 0 else "              ") + line)
        text = " ".join(body.split()) or "(empty page)"
        print(f"    client:   {status} {text[:110]}")
        # A step is allowed when the page shows any of its markers: a block
        # ends the page at the blocked call, so nothing after it shows.
        markers = success if isinstance(success, tuple) else (success,)
        outcome = "allowed" if any(marker in body for marker in markers) else "blocked"
        if check:
            outcome = check(outcome)
        ok = outcome == expect
        self.failures += 0 if ok else 1
        print(f"    result:   {outcome.upper()}" + ("" if ok else f"  (expected {expect}!)"))

    def uploaded(self, name: str):
        def check(outcome: str) -> str:
            stored = os.path.exists(os.path.join(self.site, "uploads", name))
            return "allowed" if outcome == "allowed" and stored else "blocked" if not stored else "allowed"
        return check

    def play(self) -> None:
        print(f"demo: site {self.url('/')} (a copy of demo/site in {self.site}), agent log {self.log}")
        self.step(1, "A harmless lookup", "GET", "/lookup.php?host=example.org", "allowed", "looking up")
        self.step(2, "Command injection: a second command chained to the lookup", "GET",
                  "/lookup.php?" + urllib.parse.urlencode({"host": "example.org; cat /etc/passwd"}),
                  "blocked", "looking up")
        self.step(3, "A harmless upload", "POST", "/upload.php", "allowed", "stored",
                  upload=("photo.jpg", b"\xff\xd8\xff\xe0 not really a photo"), check=self.uploaded("photo.jpg"))
        self.step(4, "Web shell upload", "POST", "/upload.php", "blocked", "stored",
                  upload=("shell.php", WEB_SHELL.encode()), check=self.uploaded("shell.php"))
        self.step(5, "Posted encoded code that runs a command", "POST", "/run.php", "blocked", ("uid=", "ran"),
                  fields={"c": base64.b64encode(b"echo shell_exec('id');").decode()})
        print("\ndemo: " + ("every step ended as expected" if not self.failures
                            else f"{self.failures} step(s) did not end as expected"))

    def keep(self) -> None:
        base = self.url("")
        print(f"""
demo: the site and the agent keep running; try requests by hand, for example:
  curl '{base}/lookup.php?host=example.org'
  curl '{base}/lookup.php?host=example.org%3Bid'
  curl -F 'file=@/etc/hostname;filename=notes.txt' {base}/upload.php
  curl -F 'file=@/etc/hostname;filename=x.php' {base}/upload.php
  curl -d c=$(echo -n "echo shell_exec('id');" | base64) {base}/run.php
  curl '{base}/?%3F%3Fstatus%3F%3F'        (the module's status page)
Edit demo/agent-settings.json to change the settings and rules: the agent
reads it again at once. The agent's lines follow. Ctrl-C stops everything.
""", flush=True)
        while all(p.poll() is None for p in self.procs):
            try:
                print(self.lines.get(timeout=0.5), flush=True)
            except queue.Empty:
                pass


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", action="store_true", help="leave the site and agent running until Ctrl-C")
    parser.add_argument("--port", type=int, default=8080)
    parser.add_argument("--php", default="php8.4")
    parser.add_argument("--module", default=os.path.join(REPO, "build", "php8.4", "velkorprotect.so"))
    opts = parser.parse_args()
    if not os.path.exists(opts.module):
        raise SystemExit(f"demo: no module at {opts.module}; build it first (make demo does)")
    demo = Demo(opts)
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        demo.start()
        demo.play()
        if opts.keep:
            demo.keep()
    except KeyboardInterrupt:
        print("\ndemo: stopping")
    finally:
        demo.stop()
    return 1 if demo.failures else 0


if __name__ == "__main__":
    sys.exit(main())
