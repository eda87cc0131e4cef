#!/usr/bin/env python3
"""Soak: the resident size of a long-lived PHP server with the module.

    scripts/devenv run python3 bench/soak.py [--requests 100000] [--threads 4] [--waves 10]

Serves the requests from the threaded test host (build/php8.2-zts/threaded_host)
in waves of threads, so that threads keep ending and starting, with the
module fully at work: the agent's RASP code runs on a hooked function, a
watch-list function sends a signal and waits for the verdict, every request
comes from another client address (the address table is on and full), and
module reports go out every second. The agent answers everything.

Prints the host's resident size every tenth of the run and the growth from
request 10,000 (or the first tenth) to the last request.
"""
import argparse
import base64
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import BEL, SinkAgent, enter_namespace  # noqa: E402

PAGE = """<?php
$t = $_GET['t']; $r = $_GET['r'];
str_rot13("$t-$r");
bin2hex("$t-$r");
echo "ok";
"""

RASP_CODE = """<?php
$a = $GLOBALS['__vsad_intercepted_fn_args'][0] ?? '';
if (strpos($a, '../') !== false) { $GLOBALS['__vsad_action'] = 'report'; }
?>"""

SETTINGS = {
    "config_id": 1, "stats_interval_secs": 1, "send_last_error": True,
    "max_bytes_in_json": 51200, "max_string_len_in_json": 128, "max_filepath_len_in_json": 4096,
    "rasp_eval": base64.b64encode(RASP_CODE.encode()).decode(), "rasp_functions": ["str_rot13"],
    "functions_to_watch": [{"name": "bin2hex", "generate_signal": True, "wait_for_response": True}],
    "track_ip_requests": True, "track_ip_requests_limit": 500, "track_ip_requests_hash_limit": 256,
    "track_ip_requests_lifetime_sec": 60,
}


class AnsweringAgent(SinkAgent):
    """Answers module reports with the settings and signals with "allow",
    and counts what it received."""

    counts = {}

    def reply(self, kind, message):
        self.counts[kind] = self.counts.get(kind, 0) + 1
        if kind == 4:
            return self.answer
        return b'{"action": 0}' + BEL if kind == 8 else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--waves", type=int, default=10)
    parser.add_argument("--host", default=os.path.join(REPO, "build/php8.2-zts/threaded_host"))
    parser.add_argument("--module", default=os.path.join(REPO, "build/php8.2-zts/velkorprotect.so"))
    opts = parser.parse_args()
    enter_namespace()
    per_thread = max(1, opts.requests // (opts.threads * opts.waves))
    total = per_thread * opts.threads * opts.waves
    every = max(1, total // 10)
    agent = AnsweringAgent(json.dumps(SETTINGS))
    page = os.path.join("/tmp", f"velkor-soak-{os.getpid()}.php")
    with open(page, "w") as f:
        f.write(PAGE)
    cmd = [opts.host, "--script", page, "--threads", str(opts.threads), "--requests", str(per_thread),
           "--waves", str(opts.waves), "--uri", "/index.php?t={t}&r={r}",
           "--remote-addr", "10.{t}.{r}.1", "--quiet", "--rss-every", str(every),
           "-d", f"extension={opts.module}"]
    print(f"soak: {total} requests, {opts.threads} threads x {per_thread} requests x {opts.waves} waves")
    samples = []
    with subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True, env=dict(os.environ, USE_ZEND_ALLOC="1")) as proc:
        for line in proc.stdout:
            line = line.strip()
            print("soak:", line, flush=True)
            if line.startswith("rss "):
                fields = dict(item.split("=") for item in line.split()[1:])
                samples.append((int(fields["requests"]), int(fields["kb"])))
    os.unlink(page)
    print(f"soak: the agent received {agent.counts.get(8, 0)} signals and {agent.counts.get(4, 0)} module reports")
    if proc.returncode != 0 or len(samples) < 2:
        sys.exit(f"soak: the host failed (exit {proc.returncode})")
    start = next((s for s in samples if s[0] >= min(10000, total // 10)), samples[0])
    end = samples[-1]
    growth = (end[1] - start[1]) * 100.0 / start[1]
    print(f"soak: resident size {start[1]} kB at request {start[0]}, {end[1]} kB at request {end[0]}: "
          f"{growth:+.1f} %")
    sys.exit(0 if abs(growth) <= 5.0 else 1)


if __name__ == "__main__":
    threading.stack_size(256 * 1024)
    main()
