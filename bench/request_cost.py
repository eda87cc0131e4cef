#!/usr/bin/env python3
"""Instructions per request, with and without the module, counted by
callgrind (repeatable where wall time is not).

    scripts/devenv run python3 bench/request_cost.py [--runtime php8.4]

Runs `php-cgi -T N` on a hello-world script (and on one that reads
$_SERVER) under valgrind's callgrind, once with 1 and once with 201
executions, so that start-up and shutdown cancel out; prints the
instructions of one request without and with the module, the difference
and the ratio. No agent listens (the module's messages cost nothing to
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

from bench import RUNTIMES, enter_namespace  # noqa: E402

SCRIPTS = {
    "hello world": '<?php echo "hello";',
    "hello world reading $_SERVER": '<?php echo "hello", count($_SERVER) ? "" : "!";',
}
CGI = {"php8.4": "/usr/bin/php-cgi8.4", "php8.2-zts": "/opt/php8.2-zts/bin/php-cgi"}
RUNS = 200


def instructions(cgi, module, script, runs):
    args = ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", cgi, "-n"]
    # php-cgi -T parses its arguments again for every request: both runs
    # get one -d, so that only the module makes the difference.
    args += ["-d", f"extension={module}" if module else "precision=14"]
    args += ["-T", str(runs), script]
    env = {k: v for k, v in os.environ.items() if k not in ("REQUEST_METHOD", "GATEWAY_INTERFACE")}
    res = subprocess.run(args, capture_output=True, text=True, env=env)
    found = re.search(r"Collected : (\d+)", res.stderr)
    if not found:
        raise SystemExit(f"request_cost: callgrind failed:\n{res.stderr[-2000:]}")
    return int(found.group(1))


def per_request(cgi, module, script):
    return (instructions(cgi, module, script, RUNS + 1) - instructions(cgi, module, script, 1)) / RUNS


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
                without = per_request(CGI[runtime], None, script)
                with_module = per_request(CGI[runtime], module, script)
                print(f"{name:34} {runtime:11} {without:10.0f} {with_module:10.0f} "
                      f"{with_module - without:+8.0f} {with_module / without:7.3f}", flush=True)


if __name__ == "__main__":
    main()
