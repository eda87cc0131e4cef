"""The development agent (tools/agent/agent.py) as a developer runs it,
beside real PHP processes with the module: settings from its file, read
again when the file changes, a bad file refused with its file and line while
the previous settings stay in force, verdicts from its rules, one line per
message, the JSON log and the summary at exit; and its stream socket as a
socket file of --socket's, which PHP finds through velkorprotect.agent_socket."""
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from support.phprun import is_sanitized, php_cli

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
AGENT = os.path.join(REPO, "tools", "agent", "agent.py")
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=16384, max_string_len_in_json=256, max_filepath_len_in_json=1024)
COMMANDS = """<?php
echo shell_exec('echo first');
echo shell_exec('echo second; id');
echo "end\\n";
"""


def config(config_id, **members):
    return {"settings": dict(config_id=config_id, mod_high_risk_count=1, **LIMITS),
            "rules": [{"kind": "signal", "function": "shell_exec", "command": "*;*", "verdict": 2,
                       "context": {"rule": "chained"}}], **members}


class DevelopmentAgent(unittest.TestCase):

    def setUp(self):
        if is_sanitized():
            self.skipTest("the agent is a Python tool; its PHP side is covered by the other runtimes")
        self.dir = tempfile.mkdtemp(prefix="velkor-agent-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.settings = os.path.join(self.dir, "settings.json")
        self.log = os.path.join(self.dir, "log.jsonl")

    def write(self, text):
        with open(self.settings, "w") as f:
            f.write(text if isinstance(text, str) else json.dumps(text, indent=2))
        # A new modification time even on a coarse clock.
        later = time.time() + 2 * (self.writes if hasattr(self, "writes") else 0)
        self.writes = getattr(self, "writes", 0) + 1
        os.utime(self.settings, (later, later))

    def start(self, *options):
        proc = subprocess.Popen([sys.executable, AGENT, "--settings", self.settings, "--log", self.log, "--summary",
                                 *options], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(proc.kill)
        deadline = time.monotonic() + 10
        line = ""
        while "listening on" not in line and time.monotonic() < deadline:
            line = proc.stderr.readline()
        self.assertIn("listening on", line)
        return proc

    def stop(self, proc):
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=10)
        return out, err

    def logged(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f]

    def config_ids(self):
        return [r["doc"].get("config_id") for r in self.logged()
                if r["kind_name"] == "report" and r["doc"].get("status") == "shutdown"]

    def test_settings_rules_reload_and_bad_files(self):
        self.write(config(1))
        proc = self.start()
        res = php_cli(code=COMMANDS)
        self.assertEqual(res.stdout, "first\n" + BLOCK, "the rule blocks the chained command only")

        # A broken file: the agent says where, and the settings stay.
        self.write('{\n  "settings": {"config_id": 2},\n  "rules": [,]\n}\n')
        php_cli(code="<?php echo 1;").assert_ok()
        # A rule the agent cannot use is refused the same way.
        self.write(config(3, rules=[{"kind": "signal", "verdict": 7}]))
        php_cli(code="<?php echo 1;").assert_ok()
        self.write(config(4))
        php_cli(code="<?php echo 1;").assert_ok()
        out, err = self.stop(proc)

        self.assertIn(f"{self.settings} line 3 column", err)
        self.assertIn("rules[0]: verdict must be 0, 1 or 2", err)
        self.assertEqual(err.count("the previous settings stay in force"), 2, err)
        self.assertEqual(self.config_ids(), [1, 1, 1, 4])

        lines = out.splitlines()
        signals = [line for line in lines if line.split()[1:2] == ["signal"]]
        self.assertEqual(len(signals), 2, out)
        self.assertIn('shell_exec "echo first" -> none', signals[0])
        self.assertIn('shell_exec "echo second; id" -> block (rule 0)', signals[1])
        self.assertTrue(any(" activation " in line and '"rule":"chained"' in line for line in lines), out)
        self.assertIn("summary:", out)
        verdicts = next(line for line in lines if "verdicts given:" in line)
        self.assertEqual(sorted(verdicts.split(":")[1].strip().split(", ")), ["block 1", "none 1"])
        self.assertIn("messages by kind: report 8,", out)
        self.assertIn(" signal 2", out)

        blocked = [r for r in self.logged() if r["kind_name"] == "signal" and r["answer"] != '{"action":0}']
        self.assertEqual(json.loads(blocked[0]["answer"]), {"action": 2, "context": {"rule": "chained"}})

    def test_watch_list_signals_answered_as_their_items_ask(self):
        # Both functions' signals match a blocking rule; only the item that
        # waits gets the verdict, the other's signal goes unanswered.
        self.write(config(1, settings=dict(config_id=1, **LIMITS, functions_to_watch=[
            {"name": "ucfirst", "generate_signal": True},
            {"name": "bin2hex", "generate_signal": True, "wait_for_response": True}]),
            rules=[{"kind": "signal", "function": "ucfirst|bin2hex", "verdict": 2}]))
        proc = self.start()
        res = php_cli(code="<?php echo ucfirst('a'), bin2hex('b'), 'after';")
        self.stop(proc)
        self.assertEqual(res.stdout, "A" + BLOCK)
        signals = [(r["doc"]["intercepted_function"], r["answer"]) for r in self.logged()
                   if r["kind_name"] == "signal"]
        self.assertEqual(signals, [("ucfirst", None), ("bin2hex", '{"action":2}')])

    def test_a_bad_file_at_start_is_refused(self):
        self.write('{"settings": {"config_id": 1}, "rules": {}}')
        res = subprocess.run([sys.executable, AGENT, "--settings", self.settings], capture_output=True,
                             text=True, timeout=10)
        self.assertEqual(res.returncode, 2)
        self.assertIn(f"{self.settings} line 1: \"rules\" is a list", res.stderr)
        missing = os.path.join(self.dir, "missing.json")
        res = subprocess.run([sys.executable, AGENT, "--settings", missing], capture_output=True,
                             text=True, timeout=10)
        self.assertEqual(res.returncode, 2)
        self.assertIn(f"{missing}: cannot read it", res.stderr)

    def test_socket_names_and_what_is_in_the_way_are_refused(self):
        path = os.path.join(self.dir, "agent.sock")
        in_the_way = {"file": lambda: open(path, "w").close(), "directory": lambda: os.mkdir(path)}
        cases = [  # --socket, what is at the path first, exit status, message
            ("relative/path", None, 2, 'a socket is "/path" (a socket file) or "@name"'),
            ("@", None, 2, 'the abstract name after "@" is empty'),
            (os.path.join(self.dir, "x" * 120), None, 2, "longer than the 107 a socket address holds"),
            ("@" + "x" * 108, None, 2, "longer than the 107 a socket address holds"),
            (path, "file", 1, f"{path} is a file that is not a socket; the agent does not remove it"),
            (path, "directory", 1, f"{path} is a directory; the agent does not remove it"),
        ]
        for name, there, status, message in cases:
            with self.subTest(name=name[-40:], there=there):
                if there:
                    in_the_way[there]()
                    before = os.lstat(path)
                res = subprocess.run([sys.executable, AGENT, "--socket", name, "--no-udp"], capture_output=True,
                                     text=True, timeout=10)
                self.assertEqual(res.returncode, status, res.stderr)
                self.assertIn(message, res.stderr)
                if there:
                    self.assertEqual(os.lstat(path).st_ino, before.st_ino, "what was there stays")
                    os.rmdir(path) if there == "directory" else os.unlink(path)

    def test_php_reaches_the_agent_on_a_socket_file(self):
        path = os.path.join(self.dir, "agent.sock")
        # A socket nobody listens on any more: an agent that was killed.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as stale:
            stale.bind(path)
        self.write(config(1))
        proc = self.start("--socket", path, "--no-udp")

        made = os.lstat(path)
        self.assertTrue(stat.S_ISSOCK(made.st_mode))
        self.assertEqual(stat.S_IMODE(made.st_mode), 0o666)
        # A live socket is nobody's to replace.
        res = subprocess.run([sys.executable, AGENT, "--socket", path, "--no-udp"], capture_output=True,
                             text=True, timeout=10)
        self.assertEqual(res.returncode, 1, res.stderr)
        self.assertIn(f"something is listening on {path}", res.stderr)
        self.assertEqual(os.lstat(path).st_ino, made.st_ino)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            probe.connect(path)     # the stale socket was replaced by the agent's

        # No UDP: the verdict can only come over the socket file.
        res = php_cli(code=COMMANDS, ini={"velkorprotect.agent_socket": path})
        self.assertEqual(res.stdout, "first\n" + BLOCK, res.describe())
        out, err = self.stop(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn('shell_exec "echo second; id" -> block (rule 0)', out)
        self.assertFalse(os.path.lexists(path), "the agent removes its socket file at exit")


if __name__ == "__main__":
    unittest.main()
