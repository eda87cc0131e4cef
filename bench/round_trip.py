#!/usr/bin/env python3
"""The agent round trip of a waited signal over the stream socket.

    scripts/devenv run python3 bench/round_trip.py [--runtime php8.4] [--calls 5000]

A watch-list function with "generate_signal" and "wait_for_response" is
called in a loop; each call sends a signal and waits for the verdict, which
a native agent (bench/verdict_agent.cpp, built as build/bench/verdict_agent)
answers at once. Prints the time per call (p50, p90, p99, max) with the
module's work included, and the same function's time without the module for
reference.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import RUNTIMES, enter_namespace  # noqa: E402

SETTINGS = {"config_id": 1, "max_bytes_in_json": 4096, "max_string_len_in_json": 64,
            "max_filepath_len_in_json": 1024,
            "functions_to_watch": [{"name": "str_repeat", "generate_signal": True,
                                    "wait_for_response": True}]}

SCRIPT = """<?php
$times = [];
for ($i = 0; $i < %(calls)d; $i++) {
    $t = hrtime(true);
    str_repeat('a', 2);
    $times[] = hrtime(true) - $t;
}
sort($times);
$n = count($times);
echo json_encode(['p50' => $times[intdiv($n, 2)], 'p90' => $times[intdiv($n * 9, 10)],
                  'p99' => $times[intdiv($n * 99, 100)], 'max' => $times[$n - 1]]);
"""


AGENT = os.path.join(REPO, "build", "bench", "verdict_agent")


def start_agent():
    """The native agent, listening once it says so."""
    agent = subprocess.Popen([AGENT, json.dumps(SETTINGS)], stdout=subprocess.PIPE, text=True)
    if agent.stdout.readline().strip() != "ready":
        agent.kill()
        raise SystemExit("round_trip: the agent did not start")
    return agent


def run(php, module, path):
    args = [php, "-n"] + (["-d", f"extension={module}"] if module else []) + [path]
    return json.loads(subprocess.run(args, capture_output=True, text=True, check=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", choices=sorted(RUNTIMES), action="append")
    parser.add_argument("--calls", type=int, default=5000)
    opts = parser.parse_args()
    enter_namespace()
    agent = start_agent()
    with tempfile.NamedTemporaryFile("w", suffix=".php", delete=False) as f:
        f.write(SCRIPT % {"calls": opts.calls})
    try:
        for runtime in opts.runtime or sorted(RUNTIMES, reverse=True):
            php, module = RUNTIMES[runtime]
            waited = run(php, os.path.join(REPO, module), f.name)
            plain = run(php, None, f.name)
            cells = ", ".join(f"{k} {v / 1000:.1f} µs" for k, v in waited.items())
            print(f"waited signal round trip, {runtime}: {cells} "
                  f"(the call alone: p50 {plain['p50'] / 1000:.2f} µs)", flush=True)
    finally:
        os.unlink(f.name)
        agent.kill()


if __name__ == "__main__":
    main()
