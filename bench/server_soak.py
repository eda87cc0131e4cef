#!/usr/bin/env python3
"""Soak of PHP's built-in web server, then the same server through agent faults.

    scripts/devenv run python3 bench/server_soak.py [--requests 100000] [--clients 4]
                                                    [--fault-requests 50000]

One long-lived `php -S` process (PHP_CLI_SERVER_WORKERS unset: one process)
with the plain PHP 8.4 module serves a page that calls a hooked function
(the agent's RASP code runs), writes a file (a deposit event) and calls a
watch-list function whose signal waits for the agent's verdict. Every
request names another client address (X-Forwarded-For) with the address
table on; module reports go out every second. A few client threads send
HTTP/1.0 requests (one connection each).

The agent is lean (reads in large chunks, parses only what it answers) and
listens on the stream and on UDP. Its verdict depends on the request: block
(action 2) when the request's URL carries block=1, allow otherwise.

Phase 1, `--requests`: the agent answers everything. Prints the server's
resident size (VmRSS) every tenth of the phase and its growth from request
10,000 to the last, and requests per second. PHP 8.4's built-in server
itself keeps some 60 bytes of every request that builds $_SERVER, which the
module's events and address table do for every request here; so first the
same page, made to build $_SERVER, runs as many requests without the
module, and the module is judged by its growth net of PHP's own (goal:
within 5 % of the resident size at request 10,000; `--no-baseline` judges
the whole growth).

Phase 2, `--fault-requests`: the same load while the agent, on a schedule,
is killed and restarted (listeners and connections closed), stalls (reads
nothing for a few seconds), and answers signals with garbage (random bytes,
text that is not JSON, a 2 MB block verdict, a verdict without its BEL).
Prints: whether the server lived through it (still serving, no crash report
in its output), the longest and the 99th percentile request time, and the
verdict check: every request meant to be blocked shows the block message
unless the agent's answer to it was lost to a fault (counted), and no other
request ever does.

A request's time is its service time: the server runs one request at a
time, so it is measured from the later of the request's sending and the
end of the response before it, to the end of its own response.
"""
import argparse
import json
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

from bench import AUDS_NAME, BEL, enter_namespace, split_messages  # noqa: E402
from soak import SETTINGS  # noqa: E402

BLOCK_MESSAGE = "Velkor Divovuz: malware detected - execution halted"
CRASH_MARKERS = ("Segmentation", "AddressSanitizer", "core dumped", "Aborted", "double free")
UDP_PORT = 1721

PAGE = """<?php
$n = (int) ($_GET['n'] ?? 0);
str_rot13("r-$n");
file_put_contents(__DIR__ . '/files/f' . ($n % 64), "$n");
bin2hex("w-$n");
echo "ok $n";
"""

URL = re.compile(rb'"url":"[^"]*?[?&]n=(\d+)(&block=1)?')
ALLOW = b'{"action": 0}'
BLOCK = b'{"action": 2, "context": "soak"}'
GARBAGE = ["random bytes", "not JSON", "2 MB block verdict", "no BEL"]


class FaultyAgent:
    """Answers module reports with the settings and signals with a verdict
    that depends on the request; a fault can be switched on at any time.
    Records what became of each request's signal (by its number n):
    "sent" (a verdict went out in time), or the fault that took it."""

    def __init__(self, settings):
        self.settings = settings.encode() + BEL
        self.lock = threading.Lock()
        self.counts = {}
        self.fate = {}                 # n -> "sent" or a fault's name
        self.fault = None              # None, "stall", "garbage"
        self.garbage_turn = 0
        self.listeners = []
        self.conns = set()
        self.alive = False
        self.start()

    # ---- life cycle, as a process that dies and comes back

    def start(self):
        stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stream.bind(AUDS_NAME)
        stream.listen(64)
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        udp.bind(("127.0.0.1", UDP_PORT))
        self.listeners = [stream, udp]
        self.alive = True
        threading.Thread(target=self.accept, args=(stream,), daemon=True).start()
        threading.Thread(target=self.serve_udp, args=(udp,), daemon=True).start()

    def kill(self):
        self.alive = False
        with self.lock:
            socks, self.conns = self.listeners + list(self.conns), set()
        for s in socks:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    # ---- serving

    def accept(self, listener):
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns.add(conn)
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        pending = b""
        try:
            while True:
                stalled = False
                while self.fault == "stall":
                    stalled = True
                    time.sleep(0.005)
                chunk = conn.recv(1 << 20)
                if not chunk:
                    return
                messages, pending = split_messages(pending + chunk)
                for message in messages:
                    answer = self.answer(message, stream=True, late=stalled)
                    if answer is not None:
                        conn.sendall(answer)
        except OSError:
            return
        finally:
            with self.lock:
                self.conns.discard(conn)
            conn.close()

    def serve_udp(self, udp):
        while True:
            try:
                message, peer = udp.recvfrom(65536)
            except OSError:
                return
            if not message:            # shut down by kill()
                return
            stalled = False
            while self.fault == "stall":
                stalled = True
                time.sleep(0.005)
            answer = self.answer(message, stream=False, late=stalled)
            if answer is not None:
                try:
                    udp.sendto(answer, peer)
                except OSError:
                    pass

    def answer(self, message, stream, late=False):
        kind = message[0]
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
        end = BEL if stream else b""
        if kind == 4:
            return self.settings if stream else self.settings[:-1]
        if kind != 8:
            return None
        found = URL.search(message)
        n = int(found.group(1)) if found else None
        verdict = BLOCK if found and found.group(2) else ALLOW
        if self.fault == "garbage":
            kind_of = GARBAGE[self.garbage_turn % len(GARBAGE)]
            self.garbage_turn += 1
            self.fate[n] = kind_of
            if kind_of == "random bytes":
                return os.urandom(random.randint(1, 400)) + end
            if kind_of == "not JSON":
                return b"<html>agent error</html>" + end
            if kind_of == "2 MB block verdict":
                return b'{"action": 2, "context": "' + b"c" * 2_000_000 + b'"}' + end
            return verdict        # no BEL: never a whole answer on the stream
        self.fate[n] = "stall" if late else "sent"
        return verdict + end


# --------------------------------------------------------------------------
# The server and the clients


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class Load:
    """Client threads sending requests numbered from `first`; every
    `block_every`th request carries block=1."""

    def __init__(self, port, clients, first, count, block_every=10, on_done=None):
        self.port, self.clients = port, clients
        self.next, self.last = first, first + count
        self.block_every, self.on_done = block_every, on_done
        self.lock = threading.Lock()
        self.results = {}              # n -> (sent, done, body, status)
        self.errors = []

    def take(self):
        with self.lock:
            if self.next >= self.last:
                return None
            n, self.next = self.next, self.next + 1
            return n

    def request(self, n):
        block = n % self.block_every == 3
        path = f"/index.php?n={n}" + ("&block=1" if block else "")
        xff = f"10.{(n >> 16) & 255}.{(n >> 8) & 255}.{n & 255}"
        data = (f"GET {path} HTTP/1.0\r\nHost: localhost\r\nX-Forwarded-For: {xff}\r\n\r\n").encode()
        sent = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as s:
            s.sendall(data)
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        done = time.monotonic()
        head, _, body = b"".join(chunks).partition(b"\r\n\r\n")
        status = head.split(b" ", 2)[1].decode() if head.startswith(b"HTTP/") else "?"
        return sent, done, body.decode(errors="replace"), status

    def client(self):
        while (n := self.take()) is not None:
            try:
                result = self.request(n)
            except OSError as e:
                self.errors.append((n, repr(e)))
                continue
            with self.lock:
                self.results[n] = result
                count = len(self.results)
            if self.on_done:
                self.on_done(count)

    def run(self):
        threads = [threading.Thread(target=self.client) for _ in range(self.clients)]
        started = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.monotonic() - started


def service_times(results):
    """Per request: from the later of its sending and the previous
    response's end to its own response's end (one request at a time)."""
    order = sorted(results.items(), key=lambda item: item[1][1])
    times, previous_end = {}, None
    for n, (sent, done, _, _) in order:
        begin = sent if previous_end is None else max(sent, previous_end)
        times[n] = done - begin
        previous_end = done
    return times


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def start_server(php, module, docroot):
    port_sock = socket.socket()
    port_sock.bind(("127.0.0.1", 0))
    port = port_sock.getsockname()[1]
    port_sock.close()
    env = {k: v for k, v in os.environ.items() if k != "PHP_CLI_SERVER_WORKERS"}
    env["USE_ZEND_ALLOC"] = "1"
    err = tempfile.TemporaryFile()
    loads = ["-d", f"extension={module}"] if module else []
    cmd = [php, "-n"] + loads + ["-S", f"127.0.0.1:{port}", "-t", docroot]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err, env=env)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return proc, port, err
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit("server soak: php -S did not start")


def measure_growth(proc, port, clients, requests, label):
    """Serves `requests` requests and prints the resident size every tenth;
    returns the Load, the seconds it took, and the first and last (request,
    kB) samples that count: from request 10,000 on."""
    samples = []
    every = max(1, requests // 10)
    marks = {min(10000, every)} | set(range(every, requests + 1, every)) | {requests}

    def sample(count):
        if count in marks:
            kb = rss_kb(proc.pid)
            samples.append((count, kb))
            print(f"server soak: {label}rss requests={count} kb={kb}", flush=True)

    load = Load(port, clients, 0, requests, on_done=sample)
    seconds = load.run()
    start = next((s for s in samples if s[0] >= min(10000, every)), samples[0])
    return load, seconds, start, samples[-1]


def stop_server(proc):
    proc.send_signal(signal.SIGINT)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def fault_schedule(agent, stop, log):
    """Cycles through the faults until `stop` is set: 2 s normal, the agent
    killed for 2 s then restarted, 3 s normal, a 3 s stall, 2 s normal,
    3 s of garbage answers."""
    steps = [("normal", 2), ("kill", 2), ("normal", 3), ("stall", 3), ("normal", 2), ("garbage", 3)]
    while not stop.is_set():
        for name, seconds in steps:
            if stop.is_set():
                break
            log.append((time.monotonic(), name))
            if name == "kill":
                agent.kill()
                stop.wait(seconds)
                agent.start()
                continue
            agent.fault = None if name == "normal" else name
            stop.wait(seconds)
            agent.fault = None
    log.append((time.monotonic(), "normal"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--requests", type=int, default=100000)
    parser.add_argument("--fault-requests", type=int, default=50000)
    parser.add_argument("--clients", type=int, default=4)
    parser.add_argument("--php", default="/usr/bin/php8.4")
    parser.add_argument("--module", default=os.path.join(REPO, "build/php8.4/velkorprotect.so"))
    parser.add_argument("--no-baseline", dest="baseline", action="store_false",
                        help="skip the run without the module; judge the whole growth")
    opts = parser.parse_args()
    enter_namespace()
    ok = True

    agent = FaultyAgent(json.dumps(SETTINGS))
    docroot = tempfile.mkdtemp(prefix="velkor-server-soak-")
    os.mkdir(os.path.join(docroot, "files"))
    with open(os.path.join(docroot, "index.php"), "w") as f:
        f.write(PAGE)
    php_growth_kb = 0
    if opts.baseline:
        php_growth_kb = php_own_growth(opts, docroot)
    proc, port, err = start_server(opts.php, opts.module, docroot)
    print(f"server soak: php -S pid {proc.pid}, {opts.requests} requests from {opts.clients} clients, "
          f"then {opts.fault_requests} with agent faults")

    # ---- phase 1: resident size
    load, seconds, start, end = measure_growth(proc, port, opts.clients, opts.requests, "")
    served = len(load.results)
    print(f"server soak: {served} requests in {seconds:.1f} s: {served / seconds:.0f} requests per second")
    clean = service_times(load.results)
    clean_max = max(clean.values())
    print(f"server soak: request time without faults: 99th percentile {percentile(clean.values(), 0.99) * 1000:.1f} ms, "
          f"longest {clean_max * 1000:.1f} ms")
    ok &= check_verdicts(load, dict(agent.fate), "without faults")
    growth_kb = end[1] - start[1]
    print(f"server soak: resident size {start[1]} kB at request {start[0]}, {end[1]} kB at request {end[0]}: "
          f"{growth_kb * 100.0 / start[1]:+.1f} %")
    if opts.baseline:
        own_kb = growth_kb - php_growth_kb
        print(f"server soak: less PHP's own growth ({php_growth_kb:+d} kB): the module's {own_kb:+d} kB, "
              f"{own_kb * 100.0 / start[1]:+.1f} %")
        ok &= abs(own_kb * 100.0 / start[1]) <= 5.0
    else:
        ok &= abs(growth_kb * 100.0 / start[1]) <= 5.0

    # ---- phase 2: agent faults under load
    if opts.fault_requests:
        stop, log = threading.Event(), []
        scheduler = threading.Thread(target=fault_schedule, args=(agent, stop, log))
        agent.fate.clear()
        scheduler.start()
        faulted = Load(port, opts.clients, opts.requests, opts.fault_requests)
        seconds = faulted.run()
        stop.set()
        scheduler.join()
        kinds = {}
        for _, name in log:
            kinds[name] = kinds.get(name, 0) + 1
        print(f"server soak: faults: {faulted.last - opts.requests} requests in {seconds:.1f} s; "
              f"agent killed {kinds.get('kill', 0)} times, stalled {kinds.get('stall', 0)} times, "
              f"garbage {kinds.get('garbage', 0)} times")
        # A phase shorter than one cycle of the schedule leaves faults out.
        missing = [name for name in ("kill", "stall", "garbage") if not kinds.get(name)]
        if missing:
            print(f"server soak: faults that never happened: {', '.join(missing)} "
                  f"(more --fault-requests make the phase last a whole cycle)")
            ok = False
        times = service_times(faulted.results)
        worst = max(times.values())
        # Per request at most: a waited signal and a module report, each up to
        # 100 ms for room in the socket and 500 ms for the answer (or the
        # 500 ms UDP wait), and the deposit's send up to 100 ms.
        bound = 2 * (0.1 + 0.5) + 0.1 + clean_max
        print(f"server soak: request time with faults: 99th percentile {percentile(times.values(), 0.99) * 1000:.1f} ms, "
              f"longest {worst * 1000:.1f} ms (bound {bound * 1000:.0f} ms: 1,300 ms of waits "
              f"and the longest request without faults)")
        ok &= worst <= bound
        ok &= check_verdicts(faulted, agent.fate, "with faults")
        rss = rss_kb(proc.pid)
        print(f"server soak: resident size after the faults {rss} kB")

    # ---- the server lived through it
    alive = proc.poll() is None
    try:
        status, body = Load(port, 1, 0, 1).request(1)[3], ""
    except OSError as e:
        status = repr(e)
    stop_server(proc)
    err.seek(0)
    stderr = err.read().decode(errors="replace")
    crashes = [m for m in CRASH_MARKERS if m in stderr]
    print(f"server soak: server alive at the end: {'yes' if alive and status == '200' else 'NO'} "
          f"(last request: {status}); crash reports in its output: {crashes or 'none'}; "
          f"exit after SIGINT: {proc.returncode}")
    ok &= alive and status == "200" and not crashes
    counts = agent.counts
    print(f"server soak: the agent received {counts.get(8, 0)} signals, {counts.get(3, 0)} deposits, "
          f"{counts.get(4, 0)} module reports")
    agent.kill()
    print("server soak:", "passed" if ok else "FAILED")
    sys.exit(0 if ok else 1)


def php_own_growth(opts, docroot):
    """PHP 8.4's built-in server keeps about 60 bytes of every request that
    builds $_SERVER, with or without the module, and the module's events
    and address table build it for every request here. The same page, made
    to build $_SERVER, served without the module gives PHP's own growth,
    which the module's run is judged net of."""
    with open(os.path.join(docroot, "index.php"), "w") as f:
        f.write(PAGE.replace("<?php", "<?php\ncount($_SERVER);", 1))
    proc, port, _ = start_server(opts.php, None, docroot)
    print(f"server soak: without the module, the page building $_SERVER: php -S pid {proc.pid}")
    _, _, start, end = measure_growth(proc, port, opts.clients, opts.requests, "without the module: ")
    stop_server(proc)
    with open(os.path.join(docroot, "index.php"), "w") as f:
        f.write(PAGE)
    growth = end[1] - start[1]
    print(f"server soak: without the module: {start[1]} kB at request {start[0]}, {end[1]} kB at request "
          f"{end[0]}: {growth:+d} kB, {growth * 100.0 / start[1]:+.1f} %")
    return growth


def check_verdicts(load, fate, label):
    """Exactly the requests meant to be blocked show the block message,
    except those whose answer was lost to a fault; the rest ran on."""
    wrong_block, lost, unexplained, blocked, ran, bad = [], {}, [], 0, 0, []
    for n, (_, _, body, status) in load.results.items():
        meant = n % load.block_every == 3
        shows = BLOCK_MESSAGE in body
        finished = f"ok {n}" in body
        if status != "200" or shows == finished:
            bad.append((n, status, body[:200]))
            continue
        if shows and not meant:
            wrong_block.append(n)
        elif shows:
            blocked += 1
        elif not meant:
            ran += 1
        elif fate.get(n, "not seen (no agent)") != "sent":
            why = fate.get(n, "not seen (no agent)")
            lost[why] = lost.get(why, 0) + 1
        else:
            unexplained.append(n)      # timed out although the agent answered at once: load
    meant_total = sum(1 for n in load.results if n % load.block_every == 3)
    print(f"server soak: verdicts {label}: {meant_total} requests meant to be blocked: {blocked} blocked, "
          f"{sum(lost.values())} ran on with their answer lost ({', '.join(f'{k}: {v}' for k, v in sorted(lost.items())) or 'none'}), "
          f"{len(unexplained)} ran on although the agent answered at once (the answer came too late); "
          f"{ran} others ran, {len(wrong_block)} of them blocked wrongly; "
          f"{len(bad)} bad responses, {len(load.errors)} failed connections")
    for n, status, body in bad[:5]:
        print(f"server soak:   bad response to {n}: {status} {body!r}")
    for n, error in load.errors[:5]:
        print(f"server soak:   request {n} failed: {error}")
    return not wrong_block and not bad and not load.errors


if __name__ == "__main__":
    threading.stack_size(256 * 1024)
    main()
