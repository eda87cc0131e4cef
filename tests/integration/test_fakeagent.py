"""Self-test of the fake agent, with a Python client playing the module."""
from __future__ import annotations

import os
import random
import select
import socket
import struct
import unittest

from support.fakeagent import (AUDS_NAME, BEL, Close, Delay, FakeAgent, Flood, Pieces,
                               Send, Silence, Trickle, UDP_MAX, frame)

MB = 1024 * 1024


class StreamClient:
    """The module's side of one stream connection."""

    def __init__(self, timeout: float = 5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(AUDS_NAME)

    def send(self, data: bytes) -> None:
        self.sock.sendall(data)

    def read(self, n: int) -> bytes:
        """Read exactly n bytes (fewer only if the agent closes)."""
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(min(n - len(buf), 1 << 20))
            if not chunk:
                break
            buf += chunk
        return bytes(buf)

    def pending(self) -> bytes | None:
        """Bytes already waiting; b"" at EOF; None when nothing is there."""
        if not select.select([self.sock], [], [], 0)[0]:
            return None
        return self.sock.recv(1 << 20)

    def close(self) -> None:
        self.sock.close()


class UdpClient:
    def __init__(self, port: int, timeout: float = 5.0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(timeout)
        self.sock.bind(("127.0.0.1", 0))
        self.addr = self.sock.getsockname()
        self.port = port

    def send(self, data: bytes) -> None:
        self.sock.sendto(data, ("127.0.0.1", self.port))

    def datagrams(self) -> list[bytes]:
        out = []
        while select.select([self.sock], [], [], 0)[0]:
            out.append(self.sock.recv(65536))
        return out

    def close(self) -> None:
        self.sock.close()


class AgentTest(unittest.TestCase):
    def setUp(self):
        self.agent = FakeAgent().start()
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        self.agent.stop()
        self.assertEqual(self.agent.alive_threads(), [], "agent threads left running")

    def stream(self) -> StreamClient:
        self.clients.append(StreamClient())
        return self.clients[-1]

    def udp(self) -> UdpClient:
        self.clients.append(UdpClient(self.agent.udp_port))
        return self.clients[-1]

    def conn_messages(self, conn_id):
        return [m for m in self.agent.messages if m.conn_id == conn_id]

    def write_apart(self, client: StreamClient, writes: list[bytes]) -> None:
        """Send each piece only after the agent has read the previous one."""
        for data in writes:
            before = len(self.agent.raw)
            client.send(data)
            self.agent.wait_for(lambda: len(self.agent.raw) > before, what="a chunk")


def cut(data: bytes, *at: int) -> list[bytes]:
    bounds = [0, *at, len(data)]
    return [data[a:b] for a, b in zip(bounds, bounds[1:])]


class FramingTest(AgentTest):
    A, B = frame(2, {"a": 1}), frame(3, '{"b":"two"}')
    LONG = frame(4, {"long": "y" * 30})

    CASES = [
        ("two messages in one write", [A + B], [(2, b'{"a":1}'), (3, b'{"b":"two"}')]),
        ("one message in three writes", cut(A, 10, 27), [(2, b'{"a":1}')]),
        ("header split inside the kind", cut(B, 2), [(3, b'{"b":"two"}')]),
        ("end mark alone in its write", cut(A, len(A) - 1), [(2, b'{"a":1}')]),
        ("kind 7 puts a BEL byte in the header", [frame(7, "{}")], [(7, b"{}")]),
        ("BEL bytes in kind and reserved", [frame(0x07070707, "[]", reserved=b"\x07" * 20)],
         [(0x07070707, b"[]")]),
        ("byte by byte", [bytes([b]) for b in frame(10, '{"x":"\\u0007"}') + A],
         [(10, b'{"x":"\\u0007"}'), (2, b'{"a":1}')]),
        ("empty text", [frame(9, b"")], [(9, b"")]),
        ("short message behind a long one split in two", cut(LONG + frame(2, "{}"), 40),
         [(4, LONG[24:-1]), (2, b"{}")]),
    ]

    def test_stream_framing(self):
        for name, writes, expected in self.CASES:
            with self.subTest(name):
                client = self.stream()
                self.write_apart(client, writes)
                conn = self.agent.wait_connections(len(self.clients))[-1]
                self.agent.wait_for(lambda: len(self.conn_messages(conn.id)) >= len(expected),
                                    what=name)
                msgs = self.conn_messages(conn.id)
                self.assertEqual([(m.kind, m.text) for m in msgs], expected)
                self.assertTrue(all(m.terminated and m.transport == "auds" for m in msgs))
                self.assertEqual(b"".join(m.raw for m in msgs), b"".join(writes))
                self.assertEqual(self.agent.stream_bytes(conn.id), b"".join(writes))
                self.assertEqual(msgs[0].pid, os.getpid())

    def test_documents_are_parsed(self):
        client = self.stream()
        client.send(frame(4, {"k": [1, "é"]}) + frame(4, "not json") + frame(4, b"\xff{"))
        msgs = self.agent.wait_messages(3)
        self.assertEqual([m.doc for m in msgs], [{"k": [1, "é"]}, None, None])
        self.assertEqual(msgs[0].problems(), [])
        self.assertIn("text is not valid JSON", msgs[1].problems())
        with self.assertRaisesRegex(AssertionError, "not valid JSON"):
            self.agent.assert_well_formed()

    def test_udp_datagrams(self):
        cases = [  # datagram, kind, text, doc
            (frame(4, {"u": 1}, bel=False), 4, b'{"u":1}', {"u": 1}),
            (frame(7, "{}", bel=False), 7, b"{}", {}),
            (frame(8, "{}", bel=True), 8, b"{}\x07", None),   # a BEL does not belong here
            (b"\x02\x00", None, b"", None),
        ]
        client = self.udp()
        for data, *_ in cases:
            client.send(data)
        msgs = self.agent.wait_messages(len(cases))
        for (data, kind, text, doc), m in zip(cases, msgs):
            with self.subTest(data=data):
                self.assertEqual((m.transport, m.conn_id, m.terminated), ("udp", None, False))
                self.assertEqual((m.kind, m.text, m.doc, m.raw), (kind, text, doc, data))
                self.assertEqual(m.peer, client.addr)
        self.assertIn("BEL inside the text", msgs[2].problems())
        self.assertEqual([r for r in self.agent.raw], [("udp", None, c[0]) for c in cases])

    def test_half_message_at_close(self):
        full = frame(4, {"a": 1})
        cases = [  # what the client sends before closing -> (kind, text, terminated) per message
            ("header and part of the text", full[:30], [(4, b'{"a":1', False)]),
            ("part of the header", full[:10], [(4, b"", False)]),
            ("less than a kind", full[:2], [(None, b"", False)]),
            ("whole message without BEL", full[:-1], [(4, b'{"a":1}', False)]),
            ("message then half", full + full[:26], [(4, b'{"a":1}', True), (4, b"{\"", False)]),
        ]
        self.agent.on(4, "never for unterminated")
        for name, data, expected in cases:
            with self.subTest(name):
                client = self.stream()
                client.send(data)
                conn = self.agent.wait_connections(len(self.clients))[-1]
                client.close()
                self.agent.wait_closed(conn.id)
                msgs = self.conn_messages(conn.id)
                self.assertEqual([(m.kind, m.text, m.terminated) for m in msgs], expected)
                self.assertEqual(b"".join(m.raw for m in msgs), data)
                self.assertIn("no BEL end mark (connection closed mid-message)",
                              msgs[-1].problems())
                self.assertEqual(conn.closed_by, "module")
                self.assertIsNone(msgs[-1].answer)


class ReplyTest(AgentTest):
    STREAM_CASES = [  # name, reply, bytes the module receives, agent closes, writes
        ("text", "ok", b"ok\x07", False, None),
        ("utf-8 text", "é", "é\x07".encode(), False, None),
        ("bytes without BEL", Send(b"raw", bel=False), b"raw", False, None),
        ("several sends", [Send("a"), Send(b"b")], b"a\x07b\x07", False, None),
        ("pieces by count", Pieces("abcdef", 3, 0.02), b"abcdef\x07", False,
         [b"abc", b"def", b"\x07"]),
        ("pieces by size", Pieces("abcdef", [1, 2], 0.01, bel=False), b"abcdef", False,
         [b"a", b"bc", b"def"]),
        ("delay", [Delay(0.2), "late"], b"late\x07", False, None),
        ("answer then close", ["bye", Close()], b"bye\x07", True, None),
        ("close without answer", Close(), b"", True, None),
        ("close given as a class", Close, b"", True, None),
        ("silence", Silence(), b"", False, None),
        ("callable", lambda m: f"kind={m.kind} a={m.doc['a']}", b"kind=4 a=1\x07", False, None),
        ("callable returning actions", lambda m: [Send("x", bel=False), Close()], b"x", True, None),
        ("flood of 2 MB", Flood(2 * MB), b"x" * (2 * MB), False, None),
        ("flood with end mark", Flood(100_000, chunk=30_000, bel=True), b"x" * 100_000 + BEL,
         False, [b"x" * 30_000] * 3 + [b"x" * 10_000, BEL]),
        ("trickle", Trickle(0.02, 4), b"xxxx", False, [b"x"] * 4),
        ("trickle of another byte", Trickle(0, 2, b"\x07"), b"\x07\x07", False, [b"\x07"] * 2),
    ]

    def test_stream_replies(self):
        for name, reply, expected, closes, writes in self.STREAM_CASES:
            with self.subTest(name):
                self.agent.on(4, reply)
                client = self.stream()
                client.send(frame(4, {"a": 1}))
                conn = self.agent.wait_connections(len(self.clients))[-1]
                self.assertEqual(client.read(len(expected)), expected)
                msg = self.agent.wait_messages(1, kind=4)[-1]
                self.agent.wait_for(lambda: msg.answer.done.is_set(), what="answer")
                self.assertIsNone(msg.answer.error)
                if closes:
                    self.assertEqual(client.read(1), b"")
                    self.assertEqual(self.agent.wait_closed(conn.id).closed_by, "agent")
                else:
                    self.agent.wait_idle(quiet=0.05)
                    self.assertIsNone(client.pending(), "unexpected extra bytes")
                if writes is not None:
                    sent = [d for t, c, d, _ in self.agent.sent if c == conn.id]
                    self.assertEqual(sent, writes)
                if name == "delay":
                    self.assertGreaterEqual(msg.answer.finished - msg.time, 0.2)
                self.agent.clear()

    UDP_CASES = [  # name, reply, datagrams the module receives
        ("text", "ok", [b"ok"]),
        ("BEL only when in the data", Send(b"a\x07"), [b"a\x07"]),
        ("pieces become datagrams", Pieces("abcd", 2, 0), [b"ab", b"cd"]),
        ("several sends", ["a", Delay(0.05), "b"], [b"a", b"b"]),
        ("close does nothing", Close(), []),
        ("silence", Silence(), []),
        ("flood is cut to datagram size", Flood(100_000, bel=True),
         [b"x" * UDP_MAX, b"x" * (100_000 - UDP_MAX)]),
        ("trickle becomes datagrams", Trickle(0.01, 3), [b"x"] * 3),
    ]

    def test_udp_replies(self):
        for name, reply, expected in self.UDP_CASES:
            with self.subTest(name):
                self.agent.on(4, reply)
                client = self.udp()
                client.send(frame(4, "{}", bel=False))
                self.agent.wait_for(lambda: self.agent.answers and self.agent.answers[-1].done.is_set(),
                                    what="answer")
                self.agent.wait_idle(quiet=0.05)
                self.assertEqual(client.datagrams(), expected)
                self.agent.clear()

    def test_fifo_per_kind_and_defaults(self):
        self.agent.on(4, "r1", "r2").default(4, "d4").on(8, "e1")
        self.assertEqual(self.agent.pending_replies(4), 2)
        client = self.stream()
        kinds = [4, 8, 2, 4, 4, 8, 10, 4]
        self.write_apart(client, [frame(k, "{}") for k in kinds])
        self.agent.wait_messages(len(kinds))
        expected = b"r1\x07e1\x07r2\x07d4\x07d4\x07"
        self.assertEqual(client.read(len(expected)), expected)
        self.agent.wait_idle(quiet=0.05)
        self.assertIsNone(client.pending())
        answered = [m.answer is not None for m in self.agent.messages]
        self.assertEqual(answered, [True, True, False, True, True, False, False, True])
        self.agent.default(4, None)
        client.send(frame(4, "{}"))
        self.agent.wait_messages(len(kinds) + 1)
        self.agent.wait_idle(quiet=0.05)
        self.assertIsNone(client.pending())

    def test_queue_is_shared_across_transports_in_arrival_order(self):
        self.agent.on(4, "first", "second")
        stream, udp = self.stream(), self.udp()
        stream.send(frame(4, "{}"))
        self.agent.wait_messages(1)
        udp.send(frame(4, "{}", bel=False))
        self.agent.wait_messages(2)
        self.assertEqual(stream.read(6), b"first\x07")
        self.agent.wait_idle(quiet=0.05)
        self.assertEqual(udp.datagrams(), [b"second"])

    def test_answers_on_one_connection_keep_their_order(self):
        self.agent.on(4, [Delay(0.2), "A"], "B")
        client = self.stream()
        client.send(frame(4, "{}") + frame(4, "{}"))
        self.assertEqual(client.read(4), b"A\x07B\x07")

    def test_delay_does_not_hold_up_other_connections(self):
        self.agent.on(4, [Delay(30), "too late"])
        slow, other = self.stream(), self.stream()
        slow.send(frame(4, "{}"))
        self.agent.wait_messages(1)
        other.send(frame(2, {"n": 2}))
        self.agent.wait_messages(2)
        self.assertFalse(self.agent.messages[0].answer.done.is_set())
        # tearDown's stop() must end the delayed answer without waiting it out

    def test_endless_trickle_keeps_its_pace_and_ends_with_the_connection(self):
        self.agent.on(4, Trickle(0.05))
        client = self.stream()
        client.send(frame(4, "{}"))
        self.assertEqual(client.read(3), b"xxx")
        msg = self.agent.wait_messages(1)[0]
        self.agent.wait_for(lambda: len(self.agent.sent) >= 3, what="three bytes recorded")
        times = [t for _, _, _, t in self.agent.sent[:3]]
        self.assertGreaterEqual(times[2] - times[0], 0.09)
        client.close()
        self.clients.remove(client)
        self.agent.wait_for(lambda: msg.answer.done.is_set(), what="the trickle to end")
        self.assertRegex(msg.answer.error, "BrokenPipe|ConnectionReset")

    def test_stop_ends_an_endless_trickle(self):
        self.agent.on(4, Trickle(10))
        client = self.stream()
        client.send(frame(4, "{}"))
        self.assertEqual(client.read(1), b"x")
        self.agent.stop()
        self.assertEqual(self.agent.alive_threads(), [])
        self.assertEqual(self.agent.messages[0].answer.error, "agent stopped")

    def test_stop_ends_a_blocked_flood(self):
        self.agent.on(4, Flood(64 * MB))
        client = self.stream()
        client.send(frame(4, "{}"))
        self.agent.wait_for(lambda: len(self.agent.sent) > 2, what="flood to start")
        self.agent.stop()
        self.assertEqual(self.agent.alive_threads(), [])
        self.assertIsNotNone(self.agent.messages[0].answer.error)


class RecordingTest(AgentTest):
    def test_every_byte_is_recorded_in_order(self):
        rng = random.Random(1721)
        streams = [self.stream() for _ in range(3)]
        sent = {i: b"" for i in range(3)}
        payload = {i: frame(2, {"c": i}) * 5 + b"garbage\x00\xff" + frame(9, "{}") + b"tail"
                   for i in range(3)}
        offsets = dict.fromkeys(range(3), 0)
        while any(offsets[i] < len(payload[i]) for i in range(3)):
            i = rng.randrange(3)
            n = rng.randint(1, 40)
            chunk = payload[i][offsets[i]:offsets[i] + n]
            if chunk:
                self.write_apart(streams[i], [chunk])
                offsets[i] += len(chunk)
                sent[i] += chunk
        conns = self.agent.wait_connections(3)
        by_client = sorted(conns, key=lambda c: c.id)
        for client, conn in zip(streams, by_client):
            client.close()
            self.agent.wait_closed(conn.id)
        for i, conn in enumerate(by_client):
            data = self.agent.stream_bytes(conn.id)
            self.assertIn(data, sent.values())
            msgs = self.conn_messages(conn.id)
            self.assertEqual(b"".join(m.raw for m in msgs), data)
            self.assertEqual([m.kind for m in msgs][:5], [2] * 5)
            # the garbage shifts the next header: it swallows part of the kind 9 frame
            self.assertEqual(msgs[5].kind, int.from_bytes(b"garb", "little"))
            self.assertEqual((msgs[-1].raw, msgs[-1].terminated), (b"tail", False))
        self.assertEqual(sum(len(c) for _, _, c in self.agent.raw), sum(map(len, sent.values())))
        self.assertEqual(len(set(c.id for c in conns)), 3)

    def test_wait_timeout_explains(self):
        self.stream().send(frame(3, {"seen": True}))
        self.agent.wait_messages(1)
        with self.assertRaises(AssertionError) as cm:
            self.agent.wait_messages(1, timeout=0.1, kind=99)
        text = str(cm.exception)
        self.assertIn("1 messages of kind 99", text)
        self.assertIn('{"seen":true}', text)

    def test_timeouts_counted_against_prompt_answers(self):
        # A timed-out wait tells of a busy machine only when the agent
        # played nothing but plain sends.
        cases = [  # name, settings answer, counters in the later report, busy
            ("prompt answer, no timeout", "{}", {"total_wait_for_response_signal": 1}, False),
            ("prompt answer, timeout", "{}", {"total_timeout_wfa_signal": 1}, True),
            ("timeout counted as zero", "{}", {"total_timeout_wfa_module": 0}, False),
            ("scripted delay", [Delay(0.01), "{}"], {"total_timeout_wfa_module": 1}, False),
            ("scripted silence", Silence(), {"total_timeout_wfa_module": 1}, False),
        ]
        for name, answer, counters, busy in cases:
            with self.subTest(name):
                self.agent.clear()
                self.agent.on(4, answer)
                client = self.stream()
                client.send(frame(4, {"status": "startup"}))
                self.agent.wait_for(lambda: self.agent.answers and self.agent.answers[0].done.is_set(),
                                    what="the answer")
                client.send(frame(4, {"status": "shutdown", "stats": counters}))
                self.agent.wait_messages(2, kind=4)
                self.assertEqual(self.agent.gave_up_on_prompt_answers(), busy)

    def test_frame_helper(self):
        self.assertEqual(frame(4, {"a": [1, 2]}),
                         b"\x04\x00\x00\x00" + bytes(20) + b'{"a":[1,2]}\x07')
        self.assertEqual(frame(0x01020304, "x", bel=False), b"\x04\x03\x02\x01" + bytes(20) + b"x")


class UnprivilegedListenerTest(unittest.TestCase):
    """An agent whose stream socket was set up by another user: the peer
    credentials a client sees are that user's, and the agent works as
    usual."""

    def test_peer_credentials_name_the_listening_user(self):
        for uid in (65534, 0):
            with self.subTest(uid=uid):
                agent = FakeAgent(udp=False, auds_uid=uid).start()
                self.addCleanup(agent.stop)
                agent.on(2, Send("answer"))
                client = StreamClient()
                self.addCleanup(client.close)
                creds = client.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
                self.assertEqual(struct.unpack("3i", creds)[1:], (uid, uid))
                client.send(frame(2, {"a": 1}))
                self.assertEqual(client.read(len("answer") + 1), b"answer" + BEL)
                self.assertEqual([m.doc for m in agent.wait_messages(1)], [{"a": 1}])
                client.close()
                agent.stop()
                self.assertEqual(agent.alive_threads(), [], "agent threads left running")


if __name__ == "__main__":
    unittest.main()
