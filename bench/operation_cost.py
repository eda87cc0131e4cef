#!/usr/bin/env python3
"""Instructions per watched operation, with and without the module, counted
by callgrind (repeatable where wall time is not).

    scripts/devenv run python3 bench/operation_cost.py [--runtime php8.4]

Each operation runs in a PHP CLI loop of N and of 2N iterations under
callgrind, with and without the module, with a lean agent listening on the
stream (bench.SinkAgent); the difference of the two loops over N is one
operation's count, and with minus without is the module's share. The
kernel's part of a system call counts as one instruction here, so the
module's system calls (getcwd, stat, send) show in bench.py's times, not in
these counts.
"""
import argparse
import json
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import RUNTIMES, SinkAgent, callgrind_instructions, enter_namespace, module_args  # noqa: E402

# name, loop body, N, goal for the module's share
OPERATIONS = [
    ("fopen read-only (filtered)", "fclose(fopen('php://memory', 'r'));", 200, "<= +150"),
    ("plain file read (file_get_contents)", "file_get_contents($f);", 200, "<= +20"),
    ("unwatched internal call (str_pad)", "str_pad('a', 2);", 200, "+0"),
    ("user function call (window open)", "noop($i);", 200, "+0"),
    ("file_put_contents (deposit event)", "file_put_contents($f, 'x');", 20, ""),
    ("fopen for writing (deposit event)", "fclose(fopen($f, 'w'));", 20, ""),
    ("SplFileObject for writing (deposit)", "new SplFileObject($f, 'w');", 20, "~ fopen's"),
    ("exec (command log)", "exec('true');", 10, ""),
]

SCRIPT = r"""<?php
function noop($x) { return $x; }
$f = %(file)s;
file_put_contents($f, 'seed');
for ($i = 0; $i < %(n)d; $i++) { %(body)s }
"""


def instructions(php, module, script):
    return callgrind_instructions([php, "-n"] + module_args(module) + [script], "operation_cost")


def per_operation(php, module, folder, body, n):
    counts = []
    for loops in (n, 2 * n):
        script = os.path.join(folder, "op.php")
        with open(script, "w") as f:
            f.write(SCRIPT % {"file": json.dumps(os.path.join(folder, "target.txt")), "body": body, "n": loops})
        counts.append(instructions(php, module, script))
    return (counts[1] - counts[0]) / n


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", choices=sorted(RUNTIMES), action="append")
    parser.add_argument("--module", help="another build of the module to count (with one --runtime)")
    parser.add_argument("--only", help="only the operations whose name contains this text")
    opts = parser.parse_args()
    if opts.module and len(opts.runtime or []) != 1:
        parser.error("--module needs exactly one --runtime")
    enter_namespace()
    # The sampling window open: it must cost unrelated calls nothing.
    settings = {"config_id": 1, "max_bytes_in_json": 51200, "max_string_len_in_json": 128,
                "max_filepath_len_in_json": 4096, "user_function_sample_timeout": 3600}
    SinkAgent(json.dumps(settings))
    print(f"{'operation':36} {'runtime':11} {'without':>9} {'with':>9} {'extra':>8}  goal")
    with tempfile.TemporaryDirectory() as folder:
        for runtime in opts.runtime or sorted(RUNTIMES, reverse=True):
            php, module = RUNTIMES[runtime]
            module = os.path.abspath(opts.module) if opts.module else os.path.join(REPO, module)
            for name, body, n, goal in OPERATIONS:
                if opts.only and opts.only not in name:
                    continue
                without = per_operation(php, None, folder, body, n)
                with_module = per_operation(php, module, folder, body, n)
                print(f"{name:36} {runtime:11} {without:9.0f} {with_module:9.0f} "
                      f"{with_module - without:+8.0f}  {goal}", flush=True)


if __name__ == "__main__":
    main()
