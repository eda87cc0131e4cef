#!/usr/bin/env python3
"""Instructions per request, with and without the module, counted by
callgrind (repeatable where wall time is not).

    scripts/devenv run python3 bench/request_cost.py [--runtime php8.4]

Runs `php-cgi -T N` on a hello-world script (and on one that reads
$_SERVER) under valgrind's callgrind, once with 1 and once with 201
executions, so that start-up and shutdown cancel out; then the built-in
server, loaded with 2 and with 202 requests (build/bench/http_load);
prints the instructions of one request without and with the module, the
difference and the ratio. No agent listens (the module's messages cost nothing to
send then), in a private network namespace.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import RUNTIMES, callgrind_instructions, enter_namespace, module_args  # noqa: E402
from server_cost import LOAD, built_in_server  # noqa: E402

SCRIPTS = {
    "hello world": '<?php echo "hello";',
    "hello world reading $_SERVER": '<?php echo "hello", count($_SERVER) ? "" : "!";',
}
CGI = {"php8.4": "/usr/bin/php-cgi8.4", "php8.2-zts": "/opt/php8.2-zts/bin/php-cgi"}
RUNS = 200


def instructions(cgi, module, script, runs):
    env = {k: v for k, v in os.environ.items() if k not in ("REQUEST_METHOD", "GATEWAY_INTERFACE")}
    return callgrind_instructions([cgi, "-n"] + module_args(module) + ["-T", str(runs), script], "request_cost",
                                  env=env)


def per_request(cgi, module, script):
    return (instructions(cgi, module, script, RUNS + 1) - instructions(cgi, module, script, 1)) / RUNS


def server_instructions(php, module, root, requests):
    """Instructions of the built-in server from its start to the end of
    `requests` requests (one client), dumped by callgrind_control while the
    server still runs."""
    with tempfile.TemporaryDirectory() as out:
        callgrind = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={os.path.join(out, 'callgrind.out')}"]
        with built_in_server(php, module, root, prefix=callgrind, timeout=60) as (port, server):
            subprocess.run([LOAD, str(port), "/index.php", str(requests), "1"], check=True, capture_output=True)
            subprocess.run(["callgrind_control", "--dump", str(server.pid)], check=True, capture_output=True)
        dumps = [f for f in os.listdir(out) if f.startswith("callgrind.out.")]
        if not dumps:
            raise SystemExit("request_cost: callgrind_control made no dump")
        with open(os.path.join(out, dumps[0])) as f:
            found = re.search(r"^summary: (\d+)", f.read(), re.M)
        return int(found.group(1))


def server_per_request(php, module, root):
    # One request more warms up the server past its first request.
    return (server_instructions(php, module, root, RUNS + 2) - server_instructions(php, module, root, 2)) / RUNS


def print_row(name, runtime, without, with_module):
    print(f"{name:34} {runtime:11} {without:10.0f} {with_module:10.0f} "
          f"{with_module - without:+8.0f} {with_module / without:7.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", choices=sorted(CGI), action="append")
    opts = parser.parse_args()
    enter_namespace()
    print(f"{'request':34} {'runtime':11} {'without':>10} {'with':>10} {'extra':>8} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as folder:
        for runtime in opts.runtime or sorted(CGI, reverse=True):
            module = os.path.join(REPO, RUNTIMES[runtime][1])
            for name, code in SCRIPTS.items():
                script = os.path.join(folder, "page.php")
                with open(script, "w") as f:
                    f.write(code)
                print_row(name, runtime, per_request(CGI[runtime], None, script),
                          per_request(CGI[runtime], module, script))
            root = os.path.join(folder, "root")
            os.makedirs(root, exist_ok=True)
            with open(os.path.join(root, "index.php"), "w") as f:
                f.write(SCRIPTS["hello world"])
            php = RUNTIMES[runtime][0]
            print_row("hello world, built-in server", runtime, server_per_request(php, None, root),
                      server_per_request(php, module, root))

if __name__ == "__main__":
    main()
