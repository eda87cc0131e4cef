#!/usr/bin/env python3
"""velkor-agent: a development agent for the velkorprotect module.

    python3 tools/agent/agent.py [--settings FILE] [--log FILE] [--summary] [--socket NAME]
                                 [--udp-host HOST] [--udp-port PORT] [--no-udp] [--quiet]

Listens where the module looks for its agent (the abstract stream socket
"\\0/tmp/velkor-agent.socket" and UDP 127.0.0.1:1721, or the stream socket
--socket names, as velkorprotect.agent_socket does for the module), serves
any number of PHP processes at once, and prints every message as one line:

    12:03:04.512 signal    pid=4120 req=5f2c01ab shell_exec  "echo x; id"  -> block (rule 1)

It answers module reports with the settings document of FILE, and signals
with verdicts from FILE's rules. FILE is read again whenever it changes; a
file that cannot be read or is not valid keeps the previous one in force and
says why, with the file and line. --log FILE also writes every message (and
the answer it got) as one JSON line; --summary prints counts by kind, by
function and by verdict at exit (Ctrl-C or SIGTERM).

The settings file (JSON):

    {
      "settings": { ...the settings document sent to the module... },
      "rasp_code_file": "rasp.php",      # optional: PHP code put into
                                         # settings.rasp_eval (base64)
      "rules": [                         # first match decides; none: 0
        {"kind": "signal", "function": "shell_exec|system",
         "command": "*;*", "verdict": 2, "context": {"why": "chained command"}}
      ]
    }

Rule members, all optional but "verdict": "kind" (signal or direct),
"function" (globs separated by |, matched against the called function),
"command" (glob against the command a command runner was called with),
"path" (glob against the event's path), "url" (glob against the request
URL), "verdict" (0 none, 1 report, 2 block), "context" (any JSON, sent with
the verdict and given back in the module's activation notice), "answer"
(direct messages only: the text to answer with instead of a verdict).

Which messages wait for an answer: module reports always; signals unless
they sample a user function or come from a watch-list item without
"wait_for_response"; a script's direct message only when the script asked,
which the agent cannot see, so a direct message is answered only when a
rule names its kind. An answer nobody waits for is dropped by the module.
"""
from __future__ import annotations

import argparse
import base64
import collections
import fnmatch
import json
import os
import select
import selectors
import signal
import socket
import stat
import struct
import sys
import time
from typing import Any

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wire import (DEFAULT_SOCKET, HEADER_SIZE, KIND_DIRECT, KIND_REPORT, KIND_SIGNAL,  # noqa: E402
                  KINDS_BY_NAME, UDP_HOST, UDP_MAX, UDP_PORT, answer_bytes, kind_name,
                  next_message_end, socket_address, split_message)

VERDICT_NAMES = {0: "none", 1: "report", 2: "block"}
SAMPLED_USER_FUNCTIONS = ("wp_create_user", "wp_insert_user")
COMMAND_RUNNERS = ("system", "exec", "shell_exec", "passthru", "popen", "proc_open")
RULE_MEMBERS = {"kind", "function", "command", "path", "url", "verdict", "context", "answer"}
ANSWERED_KINDS = {"signal", "direct"}


class ConfigError(Exception):
    """A settings file the agent cannot use; `member` names the member
    whose line the message points at."""

    def __init__(self, message: str, member: str | None = None):
        super().__init__(message)
        self.member = member


# --------------------------------------------------------------------------
# The settings file


def _line_of(text: str, position: int) -> int:
    return text.count("\n", 0, position) + 1


def _check_rule(index: int, rule: Any) -> dict:
    try:
        return _checked_rule(index, rule)
    except ConfigError as e:
        raise ConfigError(str(e), "rules") from None


def _checked_rule(index: int, rule: Any) -> dict:
    where = f"rules[{index}]"
    if not isinstance(rule, dict):
        raise ConfigError(f"{where}: a rule is an object")
    unknown = set(rule) - RULE_MEMBERS
    if unknown:
        raise ConfigError(f"{where}: unknown member {sorted(unknown)[0]!r}")
    kind = rule.get("kind", "signal")
    if kind not in ANSWERED_KINDS:
        raise ConfigError(f"{where}: kind must be one of {sorted(ANSWERED_KINDS)}, not {kind!r}")
    if "answer" in rule:
        if kind != "direct" or not isinstance(rule["answer"], str):
            raise ConfigError(f"{where}: \"answer\" is a text, for direct messages only")
    elif rule.get("verdict") not in VERDICT_NAMES:
        raise ConfigError(f"{where}: verdict must be 0, 1 or 2")
    for member in ("function", "command", "path", "url"):
        if member in rule and not isinstance(rule[member], str):
            raise ConfigError(f"{where}: {member} is a text pattern")
    return dict(rule, kind=kind)


def load_config(path: str) -> dict:
    """Reads and checks the settings file; raises ConfigError naming the
    file and, for JSON errors, the line."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except (OSError, UnicodeDecodeError) as e:
        raise ConfigError(f"{path}: cannot read it: {e}") from None
    try:
        doc = json.loads(text)
    except json.JSONDecodeError as e:
        raise ConfigError(f"{path} line {e.lineno} column {e.colno}: {e.msg}") from None
    try:
        if not isinstance(doc, dict):
            raise ConfigError("the file holds a JSON object")
        unknown = set(doc) - {"settings", "rules", "rasp_code_file", "comment"}
        if unknown:
            member = sorted(unknown)[0]
            raise ConfigError(f"unknown member {member!r}", member)
        settings = doc.get("settings", {})
        if not isinstance(settings, dict):
            raise ConfigError("\"settings\" is an object", "settings")
        settings = dict(settings)
        settings.pop("comment", None)
        if "rasp_code_file" in doc:
            code_path = os.path.join(os.path.dirname(os.path.abspath(path)), str(doc["rasp_code_file"]))
            try:
                with open(code_path, "rb") as f:
                    settings["rasp_eval"] = base64.b64encode(f.read()).decode()
            except OSError as e:
                raise ConfigError(f"rasp_code_file: cannot read {code_path}: {e}", "rasp_code_file") from None
        rules = doc.get("rules", [])
        if not isinstance(rules, list):
            raise ConfigError("\"rules\" is a list", "rules")
        rules = [_check_rule(i, rule) for i, rule in enumerate(rules)]
    except ConfigError as e:
        found = text.find(f'"{e.member}"') if e.member else -1
        line = f" line {_line_of(text, found)}" if found >= 0 else ""
        raise ConfigError(f"{path}{line}: {e}") from None
    return {"settings": settings, "rules": rules}


class Config:
    """The settings file in force, read again when it changes."""

    def __init__(self, path: str | None, log):
        self.path, self.log = path, log
        self.stamp = None
        self.current = {"settings": {}, "rules": []}
        if path:
            self.current = load_config(path)      # a bad file at start stops the agent
            self.stamp = self._stamp()

    def _stamp(self):
        try:
            st = os.stat(self.path)
            return (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            return None

    def refresh(self) -> None:
        if not self.path:
            return
        stamp = self._stamp()
        if stamp == self.stamp:
            return
        self.stamp = stamp
        try:
            self.current = load_config(self.path)
            self.log(f"settings file {self.path} read again")
        except ConfigError as e:
            self.log(f"{e}; the previous settings stay in force")

    @property
    def settings(self) -> dict:
        return self.current["settings"]

    @property
    def rules(self) -> list:
        return self.current["rules"]


# --------------------------------------------------------------------------
# Reading events


def command_of(doc: dict) -> str | None:
    """The command a command runner was called with, from the call stack."""
    function = doc.get("intercepted_function")
    for frame in doc.get("backtrace") or []:
        if isinstance(frame, dict) and frame.get("function") == function:
            args = frame.get("args") or []
            if args and isinstance(args[0], str):
                return args[0]
    return None


def _matches(patterns: str, value: Any) -> bool:
    if value is None:
        return False
    return any(fnmatch.fnmatchcase(str(value), p) for p in patterns.split("|"))


def rule_for(rules: list, kind: str, doc: dict) -> tuple[int, dict] | None:
    for index, rule in enumerate(rules):
        if rule["kind"] != kind:
            continue
        if "function" in rule and not _matches(rule["function"], doc.get("intercepted_function")):
            continue
        if "command" in rule and not _matches(rule["command"], command_of(doc)):
            continue
        if "path" in rule and not _matches(rule["path"], doc.get("path")):
            continue
        if "url" in rule and not _matches(rule["url"], doc.get("url")):
            continue
        return index, rule
    return None


def signal_waits(doc: dict, settings: dict) -> bool:
    function = str(doc.get("intercepted_function", ""))
    if function.split("::")[-1] in SAMPLED_USER_FUNCTIONS:
        return False
    if "agent_supplied_functions" in doc:
        for item in settings.get("functions_to_watch") or []:
            if isinstance(item, dict) and item.get("name") == function:
                return item.get("wait_for_response") is True
        return False
    return True


# --------------------------------------------------------------------------
# The agent


class Agent:

    def __init__(self, opts):
        self.opts = opts
        self.log_file = open(opts.log, "a", encoding="utf-8") if opts.log else None
        self.config = Config(opts.settings, self.note)
        self.selector = selectors.DefaultSelector()
        self.buffers: dict[socket.socket, bytearray] = {}
        self.peers: dict[socket.socket, int | None] = {}
        self.by_kind = collections.Counter()
        self.by_function = collections.Counter()
        self.verdicts = collections.Counter()
        self.running = True
        self.listeners: list[socket.socket] = []
        self.socket_file: tuple[str, int, int] | None = None    # path, device, inode
        try:
            self.listen()
        except BaseException:
            self.close_listeners()
            raise

    # ---- output

    def note(self, text: str) -> None:
        print(f"agent: {text}", file=sys.stderr, flush=True)

    def show(self, line: str) -> None:
        if not self.opts.quiet:
            print(line, flush=True)

    # ---- sockets

    def listen(self) -> None:
        if not self.opts.no_stream:
            stream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.listeners.append(stream)
            address = socket_address(self.opts.socket)
            if address.startswith("/"):
                self.bind_file(stream, address)
            else:
                try:
                    stream.bind(address)
                except OSError as e:
                    raise SystemExit(f"agent: cannot listen on the stream socket {self.opts.socket}: {e} "
                                     "(is another agent running?)")
            stream.listen(128)
            stream.setblocking(False)
            self.selector.register(stream, selectors.EVENT_READ, self.accept)
        if not self.opts.no_udp:
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.listeners.append(udp)
            try:
                udp.bind((self.opts.udp_host, self.opts.udp_port))
            except OSError as e:
                raise SystemExit(f"agent: cannot listen on UDP {self.opts.udp_host}:{self.opts.udp_port}: {e}")
            udp.setblocking(False)
            self.selector.register(udp, selectors.EVENT_READ, self.datagram)
        where = [] if self.opts.no_stream else [f"the stream socket {self.opts.socket}"]
        where += [] if self.opts.no_udp else [f"UDP {self.opts.udp_host}:{self.opts.udp_port}"]
        self.note("listening on " + " and ".join(where))

    def bind_file(self, stream: socket.socket, path: str) -> None:
        """Binds `stream` to the socket file `path`. A socket left behind by
        an agent that is gone (nothing accepts on it) is replaced; anything
        else there stays, and the agent stops saying what it found."""
        try:
            found = os.lstat(path)
        except FileNotFoundError:
            found = None
        except OSError as e:
            raise SystemExit(f"agent: cannot look at {path}: {e}")
        if found is not None:
            if not stat.S_ISSOCK(found.st_mode):
                what = "a directory" if stat.S_ISDIR(found.st_mode) else "a file that is not a socket"
                raise SystemExit(f"agent: {path} is {what}; the agent does not remove it, "
                                 "choose another --socket or remove it yourself")
            if not self.stale(path):
                raise SystemExit(f"agent: something is listening on {path} (another agent?); "
                                 "the agent does not replace a live socket")
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                raise SystemExit(f"agent: cannot remove the stale socket {path}: {e}")
            self.note(f"removed the stale socket {path}")
        try:
            stream.bind(path)
        except OSError as e:
            raise SystemExit(f"agent: cannot listen on the stream socket {path}: {e}")
        made = os.lstat(path)
        self.socket_file = (path, made.st_dev, made.st_ino)
        # Every user's PHP processes connect: the module checks who listens
        # (SO_PEERCRED), and the folder, one only root can write, keeps
        # anyone else from binding the name while the agent is down.
        try:
            os.chmod(path, 0o666)
        except OSError as e:
            raise SystemExit(f"agent: cannot open {path} to every user: {e}")

    @staticmethod
    def stale(path: str) -> bool:
        """Whether the socket file `path` is one nobody accepts on."""
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        probe.settimeout(1.0)
        try:
            probe.connect(path)
        except (ConnectionRefusedError, FileNotFoundError):
            return True
        except (TimeoutError, BlockingIOError):
            return False            # a listener with a full backlog is alive all the same
        except OSError as e:
            raise SystemExit(f"agent: cannot tell whether something listens on {path}: {e}")
        finally:
            probe.close()
        return False

    def close_listeners(self) -> None:
        """Closes the listening sockets and removes the socket file, if the
        one at its path is still the one this agent made."""
        for listener in self.listeners:
            listener.close()
        self.listeners = []
        if self.socket_file is None:
            return
        path, device, inode = self.socket_file
        self.socket_file = None
        try:
            now = os.lstat(path)
            if (now.st_dev, now.st_ino) == (device, inode):
                os.unlink(path)
        except OSError:
            pass

    def accept(self, listener: socket.socket) -> None:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        conn.setblocking(False)
        try:
            creds = conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
            self.peers[conn] = struct.unpack("3i", creds)[0]
        except OSError:
            self.peers[conn] = None
        self.buffers[conn] = bytearray()
        self.selector.register(conn, selectors.EVENT_READ, self.receive)

    def close(self, conn: socket.socket) -> None:
        self.selector.unregister(conn)
        self.buffers.pop(conn, None)
        self.peers.pop(conn, None)
        conn.close()

    def receive(self, conn: socket.socket) -> None:
        try:
            chunk = conn.recv(1 << 20)
        except OSError:
            chunk = b""
        if not chunk:
            self.close(conn)
            return
        buffer = self.buffers[conn]
        buffer += chunk
        while True:
            end = next_message_end(buffer)
            if end < 0:
                break
            body = bytes(buffer[:end])
            del buffer[:end + 1]
            reply = self.handle(body, "stream", self.peers.get(conn))
            if reply is not None and not self.send_stream(conn, answer_bytes(reply, True)):
                self.close(conn)
                return

    def send_stream(self, conn: socket.socket, data: bytes) -> bool:
        """Writes an answer; a module that stops reading for a second has
        given up waiting, and its connection is dropped."""
        deadline = time.monotonic() + 1.0
        while data:
            try:
                sent = conn.send(data)
                data = data[sent:]
            except BlockingIOError:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([], [conn], [], left)[1]:
                    return False
            except OSError:
                return False
        return True

    def datagram(self, udp: socket.socket) -> None:
        try:
            data, peer = udp.recvfrom(UDP_MAX + HEADER_SIZE)
        except OSError:
            return
        reply = self.handle(data, "udp", None)
        if reply is not None:
            try:
                udp.sendto(answer_bytes(reply, False), peer)
            except OSError:
                pass

    # ---- messages

    def handle(self, body: bytes, transport: str, peer_pid: int | None) -> str | None:
        """Shows and logs one message; returns the answer text, if any."""
        self.config.refresh()
        kind, _, text = split_message(body)
        try:
            doc = json.loads(text)
        except (ValueError, RecursionError):
            doc = None
        name = kind_name(kind)
        self.by_kind[name] += 1
        pid = peer_pid if peer_pid is not None else (doc or {}).get("pid") if isinstance(doc, dict) else None
        if not isinstance(doc, dict):
            self.show(f"{self.clock()} {name:<10} pid={pid} (not a JSON object: {text[:80]!r})")
            self.write_log(transport, pid, kind, name, None, text, None)
            return None
        function = doc.get("intercepted_function")
        if function:
            self.by_function[function] += 1
        reply, verdict_text = self.decide(kind, name, doc)
        self.show(self.describe(name, pid, doc, verdict_text))
        self.write_log(transport, pid, kind, name, doc, None, reply)
        return reply

    def decide(self, kind: int | None, name: str, doc: dict) -> tuple[str | None, str]:
        if kind == KIND_REPORT:
            settings = self.config.settings
            return json.dumps(settings, separators=(",", ":")), f"settings config_id={settings.get('config_id', '-')}"
        if kind == KIND_SIGNAL and not signal_waits(doc, self.config.settings):
            return None, ""
        if kind not in (KIND_SIGNAL, KIND_DIRECT):
            return None, ""
        found = rule_for(self.config.rules, name, doc)
        if found is None:
            if kind == KIND_DIRECT:
                return None, ""
            self.verdicts["none"] += 1
            return '{"action":0}', "none"
        index, rule = found
        if "answer" in rule:
            self.verdicts["answer"] += 1
            return rule["answer"], f"answer (rule {index})"
        verdict = rule["verdict"]
        self.verdicts[VERDICT_NAMES[verdict]] += 1
        answer = {"action": verdict}
        if "context" in rule:
            answer["context"] = rule["context"]
        return json.dumps(answer, separators=(",", ":")), f"{VERDICT_NAMES[verdict]} (rule {index})"

    @staticmethod
    def clock() -> str:
        now = time.time()
        return time.strftime("%H:%M:%S", time.localtime(now)) + f".{int(now * 1000) % 1000:03d}"

    def describe(self, name: str, pid, doc: dict, verdict: str) -> str:
        parts = [self.clock(), f"{name:<10}", f"pid={pid}"]
        if doc.get("tid") not in (None, pid):
            parts.append(f"tid={doc['tid']}")
        if "request_id" in doc:
            parts.append(f"req={str(doc['request_id'])[:8]}")
        if "status" in doc:
            parts.append(str(doc["status"]))
        function = doc.get("intercepted_function")
        if function:
            parts.append(str(function))
        command = command_of(doc) if function in COMMAND_RUNNERS else None
        if command is not None:
            parts.append(json.dumps(command[:120]))
        elif doc.get("path") and "status" not in doc:
            parts.append(str(doc["path"]))
        if "action" in doc and name in ("activation", "rasp"):
            parts.append(f"action={doc['action']}")
        if isinstance(doc.get("rasp"), (dict, list)) and doc["rasp"]:
            parts.append("rasp=" + json.dumps(doc["rasp"], separators=(",", ":"))[:100])
        if isinstance(doc.get("context"), (dict, list)):
            parts.append("context=" + json.dumps(doc["context"], separators=(",", ":"))[:80])
        if verdict:
            parts.append("-> " + verdict)
        return " ".join(parts)

    def write_log(self, transport, pid, kind, name, doc, text, reply) -> None:
        if not self.log_file:
            return
        record = {"time": round(time.time(), 3), "transport": transport, "pid": pid, "kind": kind,
                  "kind_name": name}
        if doc is not None:
            record["doc"] = doc
        else:
            record["text"] = text.decode("utf-8", "replace")
        record["answer"] = reply
        self.log_file.write(json.dumps(record) + "\n")
        self.log_file.flush()

    # ---- running

    def run(self) -> None:
        while self.running:
            for key, _ in self.selector.select(timeout=0.5):
                key.data(key.fileobj)
            self.config.refresh()

    def stop(self, *_) -> None:
        self.running = False

    def summary(self) -> str:
        lines = ["summary:"]
        for title, counts in (("messages by kind", self.by_kind), ("by function", self.by_function),
                              ("verdicts given", self.verdicts)):
            items = ", ".join(f"{k} {v}" for k, v in counts.most_common()) or "none"
            lines.append(f"  {title}: {items}")
        return "\n".join(lines)


def socket_name(value: str) -> str:
    """--socket's value, checked as the module checks its own."""
    try:
        socket_address(value)
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e)) from None
    return value


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="velkor-agent", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--settings", metavar="FILE", help="settings and rules (JSON), read again on change")
    parser.add_argument("--log", metavar="FILE", help="also append every message as a JSON line")
    parser.add_argument("--summary", action="store_true", help="print counts at exit")
    parser.add_argument("--socket", metavar="NAME", type=socket_name, default=DEFAULT_SOCKET,
                        help="the stream socket: \"/path\" a socket file, \"@name\" an abstract name "
                             f"(default {DEFAULT_SOCKET}); as velkorprotect.agent_socket says for the "
                             "module. Put a socket file in a folder only root can write, such as "
                             "/run/velkor/: it is made readable and writable by all, since the module "
                             "checks who listens itself, and the folder keeps other users from taking "
                             "the name while the agent is down. A stale socket there is replaced, "
                             "anything else refused; the file is removed at exit")
    parser.add_argument("--udp-host", default=UDP_HOST)
    parser.add_argument("--udp-port", type=int, default=UDP_PORT)
    parser.add_argument("--no-udp", action="store_true", help="listen on the stream socket only")
    parser.add_argument("--no-stream", action="store_true", help="listen on UDP only")
    parser.add_argument("--quiet", action="store_true", help="print no line per message")
    opts = parser.parse_args(argv)
    try:
        agent = Agent(opts)
    except ConfigError as e:
        print(f"agent: {e}", file=sys.stderr)
        return 2
    try:
        signal.signal(signal.SIGTERM, agent.stop)
        signal.signal(signal.SIGINT, agent.stop)
        agent.run()
    finally:
        agent.close_listeners()
        if opts.summary:
            print(agent.summary(), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
