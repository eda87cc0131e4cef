"""A scriptable stand-in for the local security agent.

The module talks to the agent over an abstract Unix-domain stream socket
("AUDS") and/or UDP on loopback.  Every message it sends is

    uint32 little-endian kind | 20 reserved zero bytes | compact JSON text

followed by a BEL byte (0x07) on the stream; a UDP datagram carries exactly
header + JSON.  Answers from the agent are plain text, ending in BEL on the
stream and one bare datagram on UDP.

FakeAgent records every byte it receives, splits the bytes into Message
objects and answers each message with whatever the test scripted for its
kind.  Answers run in their own threads so a slow answer never holds up the
recording of other traffic.
"""
from __future__ import annotations

import contextlib
import json
import os
import select
import socket
import struct
import subprocess
import sys
import threading
import time
import traceback
from collections import deque
from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "agent"))
from wire import AUDS_NAME, BEL, HEADER_SIZE, RESERVED, UDP_MAX, frame, split_message  # noqa: E402
from wire import to_bytes as _bytes  # noqa: E402

from support.phprun import time_scale  # noqa: E402

POLL = 0.05              # how often blocked loops look at the stop flag
KIND_REPORT = 4          # the module's reports, answered with settings
WAIT_TIMEOUT_COUNTERS = "total_timeout_wfa_"   # the module's timed-out waits, by kind


# --------------------------------------------------------------------------
# Received messages


@dataclass(repr=False)
class Message:
    transport: str                 # "auds" or "udp"
    conn_id: int | None            # stream connection number; None on UDP
    kind: int | None               # None when fewer than 4 bytes arrived
    reserved: bytes                # the 20 bytes after the kind (may be short)
    text: bytes                    # the JSON text, without header and BEL
    doc: Any                       # parsed JSON, None if it does not parse
    terminated: bool               # BEL seen (always False on UDP)
    raw: bytes                     # every byte of the message
    peer: Any = None               # UDP sender address
    time: float = 0.0              # time.monotonic() at arrival
    pid: int | None = None         # stream peer process (SO_PEERCRED)
    answer: "Answer | None" = None

    def problems(self) -> list[str]:
        """Ways in which this message breaks the wire format."""
        out = []
        if self.kind is None or len(self.reserved) < 20:
            out.append("header shorter than 24 bytes")
        elif self.reserved != RESERVED:
            out.append(f"reserved bytes not zero: {self.reserved.hex()}")
        if self.transport == "auds" and not self.terminated:
            out.append("no BEL end mark (connection closed mid-message)")
        if BEL in self.text:
            out.append("BEL inside the text")
        if b"\0" in self.text:
            out.append("NUL inside the text")
        if self.doc is None:
            out.append("text is not valid JSON")
        return out

    def __repr__(self) -> str:
        where = f"udp {self.peer}" if self.transport == "udp" else f"auds#{self.conn_id}"
        text = self.text[:300] + (b"..." if len(self.text) > 300 else b"")
        flags = "" if self.terminated or self.transport == "udp" else " UNTERMINATED"
        return f"<Message {where} kind={self.kind}{flags} len={len(self.raw)} {text!r}>"


def parse_message(transport: str, data: bytes, terminated: bool, **extra) -> Message:
    """Turn the bytes of one message (BEL included if terminated) into a Message."""
    body = data[:-1] if terminated else data
    kind, reserved, text = split_message(body)
    try:
        doc = json.loads(text) if text else None
    except (ValueError, RecursionError):
        doc = None
    return Message(transport, extra.pop("conn_id", None), kind, reserved,
                   text, doc, terminated, bytes(data), **extra)


# --------------------------------------------------------------------------
# Scripted answer actions


class _Stopped(Exception):
    """The agent is shutting down; abandon the answer."""


class _Channel:
    """Where an answer goes: one stream connection or one UDP peer."""

    def __init__(self, agent: "FakeAgent", stream: bool, sock, conn_id=None, peer=None):
        self.agent, self.stream, self.sock = agent, stream, sock
        self.conn_id, self.peer = conn_id, peer

    def write(self, data: bytes) -> None:
        if self.stream:
            self.sock.sendall(data)
        else:
            self.sock.sendto(data, self.peer)
        self.agent._record_sent(self, data)

    def close(self) -> None:
        if self.stream:
            self.agent._close_by_agent(self.conn_id)

    def wait(self, seconds: float) -> None:
        if seconds > 0 and self.agent._stop.wait(seconds):
            raise _Stopped()


class Action:
    """One step of a scripted answer."""

    def run(self, ch: _Channel) -> None:
        raise NotImplementedError


@dataclass
class Send(Action):
    """Send `data`; on the stream add BEL unless bel=False.  UDP: one bare datagram."""
    data: bytes | str
    bel: bool = True

    def run(self, ch):
        ch.write(_bytes(self.data) + (BEL if self.bel and ch.stream else b""))


@dataclass
class Delay(Action):
    """Wait before the next action."""
    seconds: float

    def run(self, ch):
        ch.wait(self.seconds)


@dataclass
class Pieces(Action):
    """Send `data` in several writes, `gap` seconds apart.

    `sizes` is either a number of roughly equal pieces or a list of piece
    sizes (whatever is left over becomes one more piece).  On the stream BEL
    rides on the last piece unless bel=False; on UDP every piece is a
    datagram of its own.
    """
    data: bytes | str
    sizes: int | Sequence[int] = 3
    gap: float = 0.05
    bel: bool = True

    def chunks(self, with_bel: bool) -> list[bytes]:
        data = _bytes(self.data) + (BEL if with_bel else b"")
        if isinstance(self.sizes, int):
            step = max(1, -(-len(data) // max(1, self.sizes)))
            sizes = [step] * (len(data) // step)
        else:
            sizes = list(self.sizes)
        out, pos = [], 0
        for size in sizes:
            if pos < len(data):
                out.append(data[pos:pos + size])
                pos += size
        if pos < len(data):
            out.append(data[pos:])
        return out

    def run(self, ch):
        for i, piece in enumerate(self.chunks(self.bel and ch.stream)):
            if i:
                ch.wait(self.gap)
            ch.write(piece)


@dataclass
class Trickle(Action):
    """Send one byte every `every` seconds, never a BEL: `count` bytes, or
    (count=None) until the module closes the connection or the agent stops.
    The first byte goes out at once.  On UDP every byte is a datagram."""
    every: float = 0.09
    count: int | None = None
    byte: bytes = b"x"

    def run(self, ch):
        sent = 0
        while self.count is None or sent < self.count:
            if sent:
                ch.wait(self.every)
            ch.write(self.byte)     # a closed connection ends it (OSError)
            sent += 1


@dataclass
class Close(Action):
    """Close the stream connection (no effect on UDP)."""

    def run(self, ch):
        ch.close()


@dataclass
class Silence(Action):
    """Explicitly answer nothing."""

    def run(self, ch):
        pass


@dataclass
class Flood(Action):
    """Send `nbytes` filler bytes as fast as possible, optionally ending in BEL."""
    nbytes: int
    chunk: int = 65536
    bel: bool = False
    fill: bytes = b"x"

    def run(self, ch):
        size = self.chunk if ch.stream else min(self.chunk, UDP_MAX)
        block = (self.fill * (size // len(self.fill) + 1))[:size]
        left = self.nbytes
        while left > 0:
            ch.write(block[:min(left, size)])
            left -= size
        if self.bel and ch.stream:
            ch.write(BEL)


def _actions(reply: Any, message: Message) -> list[Action]:
    """Flatten a scripted reply into a list of actions."""
    if reply is None:
        return []
    if isinstance(reply, type) and issubclass(reply, Action):
        return [reply()]
    if isinstance(reply, Action):
        return [reply]
    if isinstance(reply, (bytes, bytearray, str)):
        return [Send(reply)]
    if callable(reply):
        return _actions(reply(message), message)
    return [a for item in reply for a in _actions(item, message)]


@dataclass(repr=False)
class Answer:
    """One scripted answer being (or having been) played to the module."""
    message: Message
    reply: Any
    actions: list = field(default_factory=list)
    started: float | None = None
    finished: float | None = None   # time.monotonic() when the last action ended
    error: str | None = None        # e.g. BrokenPipeError when the module went away
    done: threading.Event = field(default_factory=threading.Event)

    def __repr__(self):
        state = "done" if self.done.is_set() else "running"
        err = f" error={self.error.splitlines()[-1]}" if self.error else ""
        return f"<Answer to kind={self.message.kind} {state} {self.actions!r}{err}>"


# --------------------------------------------------------------------------
# The agent


@dataclass(repr=False)
class Connection:
    """One accepted stream connection."""
    id: int
    sock: socket.socket
    pid: int | None
    opened: float
    closed: float | None = None
    closed_by: str | None = None    # "module" or "agent"
    buf: bytearray = field(default_factory=bytearray)
    scanned: int = HEADER_SIZE      # BEL search resumes here

    def __repr__(self):
        state = f"closed by {self.closed_by}" if self.closed else "open"
        return f"<Connection #{self.id} pid={self.pid} {state}>"


# Creates a socket as `uid` and hands it back over the socket pair: the
# kernel records the uid of the process that created a socket (its owner in
# /proc/net/udp) and of the one that called listen() (a stream's peer
# credentials), and that is what the module sees of its peer. The helper
# starts as root and drops its ids itself, since an unprivileged process may
# not be able to reach the interpreter at all (the build root's top folder
# is private).
_SOCKET_AS = """
import json, os, socket, sys
uid, back, how = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
reply = socket.socket(fileno=back)
try:
    if how["stream"]:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.bind(bytes.fromhex(how["name"]))
        sock.listen(how["backlog"])
    else:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((how["host"], how["port"]))
except OSError as e:
    reply.sendall(repr(e).encode())
    sys.exit(1)
socket.send_fds(reply, [b"ok"], [sock.fileno()])
"""


def _socket_as(uid: int, how: dict) -> socket.socket:
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    with ours, theirs:
        done = subprocess.run([sys.executable, "-c", _SOCKET_AS, str(uid), str(theirs.fileno()), json.dumps(how)],
                              pass_fds=(theirs.fileno(),), cwd="/", capture_output=True, timeout=30)
        theirs.close()
        ours.settimeout(5)
        message, fds, _, _ = socket.recv_fds(ours, 256, 1)
    if message != b"ok" or len(fds) != 1:
        for fd in fds:
            os.close(fd)
        raise OSError(f"a socket as uid {uid} failed: {message!r} {done.stderr.decode(errors='replace')}")
    return socket.socket(fileno=fds[0])


def listening_socket_as(uid: int, name: str, backlog: int = 128) -> socket.socket:
    """A listening stream socket on `name` whose peer credentials are `uid`'s
    (gid the same number, no supplementary groups)."""
    return _socket_as(uid, {"stream": True, "name": name.encode("latin-1").hex(), "backlog": backlog})


def udp_socket_as(uid: int, host: str, port: int) -> socket.socket:
    """A UDP socket bound to `host`:`port` that the kernel lists as `uid`'s."""
    return _socket_as(uid, {"stream": False, "host": host, "port": port})


def _peer_pid(sock: socket.socket) -> int | None:
    try:
        creds = sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]
    except OSError:
        return None


class FakeAgent:
    """Listens like the agent, records everything, answers as scripted."""

    def __init__(self, auds: bool = True, udp: bool = True, udp_port: int = 1721,
                 udp_host: str = "127.0.0.1", auds_name: str = AUDS_NAME,
                 auds_uid: int | None = None, udp_uid: int | None = None):
        """`auds_uid`, `udp_uid`: listen on the stream socket, bind the UDP
        port, as that user instead of as the test's own (root); the agent
        itself still runs here. `auds_name` beginning with "/" is a socket
        file."""
        self.auds, self.udp, self.auds_uid, self.udp_uid = auds, udp, auds_uid, udp_uid
        self.udp_host, self.udp_port, self.auds_name = udp_host, udp_port, auds_name
        self.raw: list[tuple[str, int | None, bytes]] = []
        self.messages: list[Message] = []
        self.answers: list[Answer] = []
        self.sent: list[tuple[str, Any, bytes, float]] = []   # what the agent wrote
        self.connections: dict[int, Connection] = {}
        self._queues: dict[int, deque] = {}
        self._defaults: dict[int, Any] = {}
        self._cond = threading.Condition(threading.RLock())
        self._stop = threading.Event()
        self._threads: list[threading.Thread] = []
        self._listeners: list[socket.socket] = []
        self._udp_sock: socket.socket | None = None
        self._last_answer: dict[Any, Answer] = {}
        self._activity = time.monotonic()
        self._next_conn = 1

    # ---- life cycle

    def start(self) -> "FakeAgent":
        try:
            if self.auds and self.auds_uid is not None:
                lsock = listening_socket_as(self.auds_uid, self.auds_name)
                self._listeners.append(lsock)
                self._spawn(self._accept_loop, lsock)
            elif self.auds:
                lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self._listeners.append(lsock)
                lsock.bind(self.auds_name)
                lsock.listen(128)
                self._spawn(self._accept_loop, lsock)
            if self.udp and self.udp_uid is not None:
                usock = udp_socket_as(self.udp_uid, self.udp_host, self.udp_port)
                self._listeners.append(usock)
            elif self.udp:
                usock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                self._listeners.append(usock)
                usock.bind((self.udp_host, self.udp_port))
            if self.udp:
                self.udp_port = usock.getsockname()[1]
                self._udp_sock = usock
                self._spawn(self._udp_loop, usock)
        except OSError:
            self.stop()
            raise
        return self

    def stop(self, timeout: float = 3.0) -> None:
        """Stop listening, cut every connection and wait for the threads."""
        self._stop.set()
        with self._cond:
            conns = list(self.connections.values())
        for conn in conns:           # wakes answers blocked in sendall
            self._shutdown(conn.sock)
        deadline = time.monotonic() + timeout
        for t in list(self._threads):
            t.join(max(0.0, deadline - time.monotonic()))
        for s in self._listeners + [c.sock for c in conns]:
            s.close()
        if self.auds and self.auds_name.startswith("/"):
            with contextlib.suppress(FileNotFoundError):
                os.unlink(self.auds_name)

    def __enter__(self) -> "FakeAgent":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

    def alive_threads(self) -> list[threading.Thread]:
        return [t for t in self._threads if t.is_alive()]

    # ---- scripting

    def on(self, kind: int, *replies: Any) -> "FakeAgent":
        """Queue replies for the next messages of `kind`, one per message."""
        with self._cond:
            self._queues.setdefault(kind, deque()).extend(replies)
        return self

    def default(self, kind: int, reply: Any) -> "FakeAgent":
        """Reply used for `kind` once its queue is empty (None: no answer)."""
        with self._cond:
            self._defaults[kind] = reply
        return self

    def pending_replies(self, kind: int) -> int:
        with self._cond:
            return len(self._queues.get(kind, ()))

    # ---- queries

    def of_kind(self, kind: int) -> list[Message]:
        with self._cond:
            return [m for m in self.messages if m.kind == kind]

    def stream_bytes(self, conn_id: int) -> bytes:
        with self._cond:
            return b"".join(c for t, i, c in self.raw if t == "auds" and i == conn_id)

    def clear(self) -> None:
        """Forget what was recorded so far (scripts and connections stay)."""
        with self._cond:
            self.raw.clear()
            self.messages.clear()
            self.answers.clear()
            self.sent.clear()

    def gave_up_on_prompt_answers(self) -> bool:
        """True when the module counted a wait for an answer as timed out
        although every answer this agent played was meant to go out at once
        (plain Send actions; one that came too late may have met a closed
        connection): the machine was too busy for the agent to answer within
        the module's limit, through no fault of the module. A script that
        delays, trickles or withholds answers never counts."""
        with self._cond:
            if any(not all(isinstance(x, Send) for x in a.actions) for a in self.answers):
                return False
            for m in self.messages:
                stats = m.doc.get("stats") if m.kind == KIND_REPORT and isinstance(m.doc, dict) else None
                if isinstance(stats, dict) and any(k.startswith(WAIT_TIMEOUT_COUNTERS) and v
                                                   for k, v in stats.items()):
                    return True
        return False

    def assert_well_formed(self, messages: Sequence[Message] | None = None) -> None:
        msgs = self.messages if messages is None else messages
        bad = [f"{m!r}: {', '.join(p)}" for m in msgs if (p := m.problems())]
        if bad:
            raise AssertionError("malformed messages:\n  " + "\n  ".join(bad)
                                 + "\n" + self.describe())

    def describe(self, limit: int = 60) -> str:
        """Human-readable dump of everything recorded, for failure messages."""
        with self._cond:
            lines = [f"FakeAgent: {len(self.messages)} messages, {len(self.raw)} chunks,"
                     f" {len(self.connections)} connections, {len(self.answers)} answers"]
            lines += [f"  {c!r}" for c in self.connections.values()]
            shown = self.messages[-limit:]
            if len(shown) < len(self.messages):
                lines.append(f"  ... {len(self.messages) - len(shown)} earlier messages")
            for m in shown:
                lines.append(f"  {m!r}")
                if m.answer:
                    lines.append(f"      -> {m.answer!r}")
        return "\n".join(lines)

    # ---- waiting

    def wait_for(self, predicate: Callable[[], Any], timeout: float = 5.0,
                 what: str = "condition") -> Any:
        """Wait until predicate() (called under the lock) is truthy; return it.
        The timeout grows with time_scale() (PHP under valgrind)."""
        timeout *= time_scale()
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"timed out after {timeout}s waiting for {what}\n"
                                         + self.describe())
                self._cond.wait(min(left, 0.1))

    def wait_messages(self, n: int, timeout: float = 5.0, kind: int | None = None) -> list[Message]:
        """Return the messages (of `kind`) once at least n of them arrived."""
        def enough():
            msgs = self.messages if kind is None else self.of_kind(kind)
            return (list(msgs),) if len(msgs) >= n else None
        what = f"{n} messages" + ("" if kind is None else f" of kind {kind}")
        return self.wait_for(enough, timeout, what)[0]

    def wait_connections(self, n: int, timeout: float = 5.0) -> list[Connection]:
        return self.wait_for(lambda: len(self.connections) >= n and list(self.connections.values()),
                             timeout, f"{n} connections")

    def wait_closed(self, conn_id: int, timeout: float = 5.0) -> Connection:
        return self.wait_for(lambda: self.connections[conn_id].closed and self.connections[conn_id],
                             timeout, f"connection #{conn_id} to close")

    def wait_idle(self, quiet: float = 0.3, timeout: float = 5.0) -> list[Message]:
        """Wait until no answer is running and nothing arrived for `quiet` seconds."""
        def idle():
            busy = any(not a.done.is_set() for a in self.answers)
            return not busy and time.monotonic() - self._activity >= quiet
        self.wait_for(idle, timeout, f"{quiet}s of quiet")
        with self._cond:
            return list(self.messages)

    # ---- internals: threads

    def _spawn(self, target, *args) -> threading.Thread:
        t = threading.Thread(target=target, args=args, daemon=True,
                             name=f"fakeagent-{target.__name__}")
        with self._cond:
            self._threads = [x for x in self._threads if x.is_alive()] + [t]
        t.start()
        return t

    def _readable(self, sock: socket.socket) -> bool:
        """select() with a short timeout; False also when the socket is gone."""
        try:
            return bool(select.select([sock], [], [], POLL)[0])
        except (OSError, ValueError):
            self._stop.wait(POLL)
            return False

    def _touch(self) -> None:
        self._activity = time.monotonic()
        self._cond.notify_all()

    # ---- internals: stream

    def _accept_loop(self, lsock: socket.socket) -> None:
        while not self._stop.is_set():
            if not self._readable(lsock):
                continue
            try:
                sock, _ = lsock.accept()
            except OSError:
                continue
            with self._cond:
                conn = Connection(self._next_conn, sock, _peer_pid(sock), time.monotonic())
                self._next_conn += 1
                self.connections[conn.id] = conn
                self._touch()
            self._spawn(self._read_loop, conn)

    def stall_reading(self, seconds: float) -> None:
        """Stop reading the stream connections for a while, like an agent
        that falls behind: the module's writes then meet a full buffer."""
        self.stalled_until = time.monotonic() + seconds

    def _read_loop(self, conn: Connection) -> None:
        try:
            while not self._stop.is_set():
                if time.monotonic() < getattr(self, "stalled_until", 0):
                    time.sleep(0.005)
                    continue
                if not self._readable(conn.sock):
                    continue
                try:
                    chunk = conn.sock.recv(65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    break
                self._stream_data(conn, chunk)
        finally:
            self._stream_end(conn)

    def _stream_data(self, conn: Connection, chunk: bytes) -> None:
        now = time.monotonic()
        with self._cond:
            self.raw.append(("auds", conn.id, chunk))
            conn.buf += chunk
            while True:
                end = conn.buf.find(BEL, conn.scanned)
                if end < 0:
                    conn.scanned = max(HEADER_SIZE, len(conn.buf))
                    break
                data = bytes(conn.buf[:end + 1])
                del conn.buf[:end + 1]
                conn.scanned = HEADER_SIZE
                self._add_message(parse_message("auds", data, True, conn_id=conn.id,
                                                time=now, pid=conn.pid),
                                  lambda: _Channel(self, True, conn.sock, conn_id=conn.id))
            self._touch()

    def _stream_end(self, conn: Connection) -> None:
        with self._cond:
            if conn.buf:     # half a message left when the connection ended
                self._add_message(parse_message("auds", bytes(conn.buf), False, conn_id=conn.id,
                                                time=time.monotonic(), pid=conn.pid), None)
                conn.buf.clear()
            conn.closed = time.monotonic()
            conn.closed_by = conn.closed_by or "module"
            self._touch()

    def _close_by_agent(self, conn_id: int) -> None:
        with self._cond:
            conn = self.connections[conn_id]
            conn.closed_by = conn.closed_by or "agent"
        self._shutdown(conn.sock)    # the reader drains what is left, then sees EOF

    @staticmethod
    def _shutdown(sock: socket.socket) -> None:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # ---- internals: UDP

    def _udp_loop(self, usock: socket.socket) -> None:
        while not self._stop.is_set():
            if not self._readable(usock):
                continue
            try:
                data, peer = usock.recvfrom(65536)
            except OSError:
                continue
            with self._cond:
                self.raw.append(("udp", None, data))
                self._add_message(parse_message("udp", data, False, peer=peer,
                                                time=time.monotonic()),
                                  lambda: _Channel(self, False, usock, peer=peer))
                self._touch()

    # ---- internals: answers

    def _take_reply(self, kind: int | None) -> Any:
        queue = self._queues.get(kind)
        return queue.popleft() if queue else self._defaults.get(kind)

    def _add_message(self, msg: Message, channel: Callable[[], _Channel] | None) -> None:
        """Record a message (lock held) and start its scripted answer, if any."""
        self.messages.append(msg)
        if channel is None or msg.kind is None:
            return
        reply = self._take_reply(msg.kind)
        if reply is None:
            return
        ch = channel()
        key = ("auds", ch.conn_id) if ch.stream else ("udp", ch.peer)
        answer = Answer(msg, reply)
        msg.answer = answer
        self.answers.append(answer)
        previous, self._last_answer[key] = self._last_answer.get(key), answer
        self._spawn(self._play, answer, ch, previous)

    def _play(self, answer: Answer, ch: _Channel, previous: Answer | None) -> None:
        """Run one answer; answers on the same connection/peer run in order."""
        try:
            while previous and not previous.done.wait(POLL):
                if self._stop.is_set():
                    raise _Stopped()
            answer.started = time.monotonic()
            answer.actions = _actions(answer.reply, answer.message)
            for action in answer.actions:
                action.run(ch)
        except _Stopped:
            answer.error = "agent stopped"
        except OSError as e:
            answer.error = repr(e)
        except Exception:
            answer.error = traceback.format_exc()
        finally:
            with self._cond:
                answer.finished = time.monotonic()
                answer.done.set()
                self._touch()

    def _record_sent(self, ch: _Channel, data: bytes) -> None:
        with self._cond:
            where = ch.conn_id if ch.stream else ch.peer
            self.sent.append(("auds" if ch.stream else "udp", where, data, time.monotonic()))
