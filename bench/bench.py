#!/usr/bin/env python3
"""Side-by-side cost of watched calls with and without the module.

    scripts/devenv run python3 bench/bench.py [--runtime php8.4] [--rounds 7]

Runs in a private network namespace with a listening agent that reads and
discards everything, as a real agent would. For each operation a PHP script
times a loop with hrtime(); each measurement is repeated and the fastest
round kept, alternating with and without the module. Prints the time per
call, the module's extra time per call and the ratio, and the module's own
time per call as its module report states it ("divovuz" time).
"""
import argparse
import base64
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))

AUDS_NAME = "\0/tmp/velkor-agent.socket"
BEL = b"\x07"


def split_messages(pending):
    """The whole messages at the front of a stream buffer (each without its
    BEL, which is looked for only past the 24-byte header) and the rest."""
    messages = []
    while (end := pending.find(BEL, 24)) >= 0:
        messages.append(pending[:end])
        pending = pending[end + 1:]
    return messages, pending


class SinkAgent:
    """A lean agent for timing: reads everything in C-speed chunks, answers
    module reports with the settings, keeps the last shutdown report and
    parses nothing else, so that it takes as little of the machine as a
    native agent would."""

    def __init__(self, answer):
        self.answer = answer.encode() + BEL
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(AUDS_NAME)
        self.listener.listen(16)
        self.reports = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        pending = b""
        while True:
            chunk = conn.recv(1 << 20)
            if not chunk:
                return
            messages, pending = split_messages(pending + chunk)
            for message in messages:
                answer = self.reply(message[0], message)
                if answer:
                    conn.sendall(answer)

    def reply(self, kind, message):
        """The answer to one message (without its BEL), or None."""
        if kind == 4:
            self.reports.append(json.loads(message[24:]))
            return self.answer
        return None

    def clear(self):
        self.reports = []

    def wait_shutdown(self, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(r.get("status") == "shutdown" for r in self.reports):
                return
            time.sleep(0.01)

RUNTIMES = {
    "php8.4": ("/usr/bin/php8.4", "build/php8.4/velkorprotect.so"),
    "php8.2-zts": ("/opt/php8.2-zts/bin/php", "build/php8.2-zts/velkorprotect.so"),
}

# name, loop body, iterations, what the target is
OPERATIONS = [
    # php://memory needs no system call, so the module's share stands out.
    ("fopen read-only (filtered)", "fclose(fopen('php://memory', 'r'));", 300000),
    ("file_put_contents (deposit event)", "file_put_contents($f, 'x');", 20000),
    ("exec (command log)", "exec('true');", 500),
    # Not watched: an ordinary user function call while the sampling window
    # is open, which the module leaves to the engine.
    ("user function call (window open)", "noop($i);", 1000000),
    ("hooked built-in, no RASP code", "str_repeat('a', 2);", 300000),
    ("hooked built-in, 1 KB of RASP code", "str_repeat('a', 2);", 20000),
    # The evaluation itself: code that only tests the first argument.
    ("hooked built-in, 5 lines of RASP code", "str_repeat('a', 2);", 100000),
    ("watch-list function, no signal", "str_repeat('a', 2);", 300000),
    # Specially compiled: hooked, its calls are compiled as ordinary calls.
    ("strlen, not hooked", "strlen($f);", 1000000),
    ("strlen, hooked, no RASP code", "strlen($f);", 1000000),
]

# Typical RASP code: reads the call's arguments, looks for a few patterns,
# decides "none" (about 1 KB).
RASP_CODE = r"""<?php
$args = $GLOBALS['__vsad_intercepted_fn_args'] ?? [];
$name = $GLOBALS['__vsad_intercepted_fn_name'];
$patterns = ['base64_decode', 'eval(', 'assert(', 'system(', 'passthru(', 'shell_exec(', 'proc_open(',
             'popen(', 'pcntl_exec', '/etc/passwd', '../../', 'php://input', 'data://', 'expect://',
             'phar://', '<?php', 'gzinflate', 'str_rot13', 'create_function', 'preg_replace'];
$verdict = 'none';
$reasons = [];
foreach ($args as $position => $value) {
    if (!is_string($value) || $value === '') {
        continue;
    }
    $lower = strtolower($value);
    foreach ($patterns as $pattern) {
        if (strpos($lower, $pattern) !== false) {
            $reasons[] = ['arg' => $position, 'pattern' => $pattern];
        }
    }
    if (strlen($value) > 4096 && preg_match('/[A-Za-z0-9+\/]{2048,}={0,2}/', $value)) {
        $reasons[] = ['arg' => $position, 'pattern' => 'long base64'];
    }
}
if (count($reasons) > 2) {
    $verdict = 'block';
} elseif ($reasons) {
    $verdict = 'report';
}
$GLOBALS['__vsad_action'] = $verdict;
$GLOBALS['__vsad_rasp'] = $reasons ? ['function' => $name, 'reasons' => $reasons] : '{}';
?>"""

# RASP code that tests the call's first argument, as a site's typical set of
# hooked functions is judged: what it costs is mostly the evaluation's own.
SHORT_RASP_CODE = r"""<?php
$a = $GLOBALS['__vsad_intercepted_fn_args'][0] ?? null;
if (is_string($a) && strpos($a, 'base64_decode(') !== false) {
    $GLOBALS['__vsad_action'] = 'block';
    $GLOBALS['__vsad_rasp'] = ['function' => $GLOBALS['__vsad_intercepted_fn_name']];
}
?>"""

# Settings per operation beyond the common limits.
OPERATION_SETTINGS = {
    "user function call (window open)": {"user_function_sample_timeout": 3600},
    "hooked built-in, no RASP code": {"rasp_functions": ["str_repeat"]},
    "hooked built-in, 1 KB of RASP code": {
        "rasp_functions": ["str_repeat"], "rinit_enabled": True,
        "rasp_eval": base64.b64encode(RASP_CODE.encode()).decode()},
    "hooked built-in, 5 lines of RASP code": {
        "rasp_functions": ["str_repeat"], "rinit_enabled": True,
        "rasp_eval": base64.b64encode(SHORT_RASP_CODE.encode()).decode()},
    "watch-list function, no signal": {"functions_to_watch": [{"name": "str_repeat"}]},
    "strlen, hooked, no RASP code": {"rasp_functions": ["strlen"]},
}

SCRIPT = r"""<?php
function noop($x) { return $x; }
$f = %(file)s;
file_put_contents($f, 'seed');
for ($i = 0; $i < 1000; $i++) { %(body)s }
$t = hrtime(true);
for ($i = 0; $i < %(n)d; $i++) { %(body)s }
echo json_encode(['ns' => (hrtime(true) - $t) / %(n)d]);
"""


def enter_namespace():
    if os.environ.get("VELKOR_BENCH_NETNS") == "inside":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, VELKOR_BENCH_NETNS="inside")
    os.execvpe("unshare", ["unshare", "--net", sys.executable] + sys.argv, env)


def module_args(module):
    """The -d that loads the module, or a harmless one in its place: some
    server APIs (php-cgi -T) parse their arguments again for every request,
    so both runs get one and only the module makes the difference."""
    return ["-d", f"extension={module}" if module else "precision=14"]


def callgrind_instructions(args, who, env=None):
    """The instructions callgrind counts for the whole of `args`."""
    res = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + args,
                         capture_output=True, text=True, env=env)
    found = re.search(r"Collected : (\d+)", res.stderr)
    if not found:
        raise SystemExit(f"{who}: callgrind failed:\n{res.stderr[-2000:]}")
    return int(found.group(1))


def run_php(php, module, code, path):
    with open(path, "w") as f:
        f.write(code)
    args = [php, "-n"] + (["-d", f"extension={module}"] if module else []) + [path]
    out = subprocess.run(args, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)["ns"]


def divovuz_per_call(agent, calls):
    agent.wait_shutdown()
    reports = [r for r in agent.reports if r.get("status") == "shutdown"]
    stats = reports[-1]["stats"] if reports else {}
    ms = stats.get("total_divovuz_request_time_other_ms", 0)
    return ms * 1e6 / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runtime", default="php8.4", choices=sorted(RUNTIMES))
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--module", help="another build of the module to time (default: this runtime's)")
    parser.add_argument("--only", help="only the operations whose name contains this text")
    opts = parser.parse_args()
    enter_namespace()
    php, module = RUNTIMES[opts.runtime]
    module = os.path.abspath(opts.module) if opts.module else os.path.join(REPO, module)
    # Settings that make every event complete: limits for the call stack.
    common = {"config_id": 1, "max_bytes_in_json": 51200, "max_string_len_in_json": 128,
              "max_filepath_len_in_json": 4096}
    agent = SinkAgent(json.dumps(common))
    print(f"{opts.runtime}: best of {opts.rounds} rounds, agent listening on the stream")
    print(f"{'operation':36} {'without':>10} {'with':>10} {'extra':>10} {'ratio':>7} {'own time':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        target = os.path.join(tmp, "target.txt")
        for name, body, n in OPERATIONS:
            if opts.only and opts.only not in name:
                continue
            agent.answer = json.dumps(dict(common, **OPERATION_SETTINGS.get(name, {}))).encode() + BEL
            code = SCRIPT % {"file": json.dumps(target), "body": body, "n": n}
            script = os.path.join(tmp, "bench.php")
            plain, loaded, own = [], [], []
            for _ in range(opts.rounds):
                plain.append(run_php(php, None, code, script))
                agent.clear()
                loaded.append(run_php(php, module, code, script))
                own.append(divovuz_per_call(agent, n + 1000))
            base, with_module = min(plain), min(loaded)
            print(f"{name:36} {base:9.0f}n {with_module:9.0f}n {with_module - base:9.0f}n "
                  f"{with_module / base:6.2f}x {min(own):9.0f}n")


if __name__ == "__main__":
    main()
