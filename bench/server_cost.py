#!/usr/bin/env python3
"""Time per hello-world request of PHP's built-in server under load, with
and without the module.

    scripts/devenv run python3 bench/server_cost.py [--runtime php8.4] [--rounds 15]

In a private network namespace, with the lean agent of bench.py listening.
Each round starts a fresh server without and then with the module (the
order alternates between rounds), warms it up and loads it with
build/bench/http_load (several clients, a connection per request, as the
built-in server closes each). Prints, as medians over the rounds, the
server's processor time per request (the scheduler's account), the wall
time per request (the whole run's time over the requests answered) and
the median and 99th percentile latencies; the ratio is the median of each
round's pair, so that the machine's slow drifts cancel out. On a shared
machine these still move by a few per cent from run to run:
bench/request_cost.py counts the same request's instructions.
"""
import argparse
import contextlib
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import RUNTIMES, SinkAgent, enter_namespace, module_args  # noqa: E402

LOAD = os.path.join(REPO, "build", "bench", "http_load")
SETTINGS = json.dumps({"config_id": 1})


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, server, log, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if server.poll() is not None:
            log.seek(0)
            raise SystemExit(f"server_cost: the server ended:\n{log.read()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise SystemExit("server_cost: the server did not listen")


def load(port, requests, clients):
    out = subprocess.run([LOAD, str(port), "/index.php", str(requests), str(clients)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def cpu_ns(pid):
    """Time the process has run on a processor so far, in nanoseconds: the
    scheduler's own account, precise where the clock ticks of /proc/PID/stat
    are not."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


@contextlib.contextmanager
def built_in_server(php, module, root, prefix=(), timeout=10):
    """PHP's built-in server on `root`, with or without the module, run under
    `prefix` (a valgrind command, say) when given; yields its port and
    process, and stops it afterwards."""
    port = free_port()
    args = list(prefix) + [php, "-n"] + module_args(module) + ["-S", f"127.0.0.1:{port}", "-t", root]
    # The server logs every request: into a file, which never fills up as a
    # pipe would.
    with tempfile.TemporaryFile(mode="w+") as log:
        server = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=log, text=True)
        try:
            wait_listening(port, server, log, timeout)
            yield port, server
        finally:
            server.terminate()
            server.wait()


def one_run(php, module, root, requests, clients):
    with built_in_server(php, module, root) as (port, server):
        load(port, 500, clients)
        started = cpu_ns(server.pid)
        result = load(port, requests, clients)
        result["server_cpu_us"] = (cpu_ns(server.pid) - started) / 1000
    if result["failures"] or result["answered"] != requests:
        raise SystemExit(f"server_cost: {result['failures']} requests failed")
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", choices=sorted(RUNTIMES), action="append")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--requests", type=int, default=3000)
    parser.add_argument("--clients", type=int, default=2)
    opts = parser.parse_args()
    if not os.path.exists(LOAD):
        raise SystemExit(f"server_cost: {LOAD} is missing (cmake --build build --target http_load)")
    enter_namespace()
    SinkAgent(SETTINGS)
    print(f"built-in server, hello world, {opts.clients} clients, {opts.requests} requests a round, "
          f"medians of {opts.rounds} rounds (the ratio: of each round's pair):")
    print(f"{'runtime':11} {'measure':28} {'without':>9} {'with':>9} {'extra':>8} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as root:
        with open(os.path.join(root, "index.php"), "w") as f:
            f.write('<?php echo "hello";')
        for runtime in opts.runtime or sorted(RUNTIMES, reverse=True):
            php, module = RUNTIMES[runtime]
            module = os.path.join(REPO, module)
            rounds = []
            for round_number in range(opts.rounds):
                order = (None, module) if round_number % 2 == 0 else (module, None)
                pair = {}
                for which in order:
                    result = one_run(php, which, root, opts.requests, opts.clients)
                    pair["with" if which else "without"] = {
                        measure: result[measure] / (result["answered"] if measure in PER_REQUEST else 1)
                        for measure in MEASURES}
                rounds.append(pair)
            for measure, label in MEASURES.items():
                without = statistics.median(r["without"][measure] for r in rounds)
                with_module = statistics.median(r["with"][measure] for r in rounds)
                ratio = statistics.median(r["with"][measure] / r["without"][measure] for r in rounds)
                print(f"{runtime:11} {label:28} {without:7.1f}us {with_module:7.1f}us "
                      f"{with_module - without:+6.1f}us {ratio:6.3f}", flush=True)


MEASURES = {
    "server_cpu_us": "server's processor time",
    "elapsed_us": "wall time (throughput)",
    "p50_us": "latency, median",
    "p99_us": "latency, 99th percentile",
}
PER_REQUEST = ("server_cpu_us", "elapsed_us")


if __name__ == "__main__":
    main()
