"""A broken or hostile agent never crashes PHP, never holds a script past
the time limits, and never has a stale answer taken for a later one."""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest
from dataclasses import dataclass

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Action, Close, Delay, Flood, Pieces, Send, Silence, Trickle
from support.phprun import module_path, php_cli

GOOD = settings(config_id=1, **REPORT_EVERY_REQUEST)
HALF = "AUDS read error - half a message? No bell character."
CLOSED = "AUDS read error - connection closed by the agent"
TOO_BIG = "Memory allocation error in ReadAUDS"
SLOW = "AUDS read error - no complete answer within 500 ms"
KIND_SIGNAL, KIND_DIRECT = 8, 10
BLOCK = "Velkor Divovuz: malware detected - execution halted"
# The stream's documented bound on a whole answer, and how far past it a
# loaded test machine may still finish.
ANSWER_BOUND = 0.5
SLACK = 3


class HostileStreamAnswers(AgentTestCase):
    """The startup answer sets things up; the answer to the report at the
    end of the request is the hostile one; the shutdown report shows what
    became of it."""

    CASES = [
        # name, answer, config_id after, last_error, reconnected
        ("garbage", Send("this is not json"), 1, None, False),
        ("lone BEL", Send(""), 1, None, False),
        ("half a message", Send('{"config_id":5}', bel=False), 1, HALF, True),
        ("answer in pieces", Pieces(settings(config_id=5, **REPORT_EVERY_REQUEST), 4, 0.03), 5, None, False),
        ("connection closed", Close(), 1, CLOSED, True),
        ("several megabytes", Send(settings(config_id=5, settings="x" * 1_500_000, **REPORT_EVERY_REQUEST)),
         5, None, False),
        ("endless flood", Flood(20_000_000), 1, TOO_BIG, True),
        ("silence", Silence(), 1, None, True),
        ("late answer", [Delay(0.3), Send(settings(config_id=99))], 1, None, True),
        # Pauses of 50 ms stay well under the 100 ms silence limit.
        ("trickle", Trickle(0.05, 100), 1, SLOW, True),
        ("slow pieces within 500 ms", Pieces(settings(config_id=5, **REPORT_EVERY_REQUEST), 3, 0.08),
         5, None, False),
        ("pieces past 500 ms", Pieces(settings(config_id=5, **REPORT_EVERY_REQUEST), 15, 0.05), 1, SLOW, True),
    ]

    def test_hostile_answers_to_a_report(self):
        for name, answer, config_id, last_error, reconnected in self.CASES:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, GOOD, answer)
                res = php_cli(code="<?php echo 'survived';").assert_ok()
                self.assertEqual(res.stdout, "survived")
                self.assertLess(res.elapsed, 10)
                self.agent.wait_messages(3, kind=KIND_REPORT)
                startup, running, shutdown = self.reports()
                self.assertEqual(self.statuses(), ["startup", "running", "shutdown"])
                self.assertEqual(shutdown.doc["config_id"], config_id)
                self.assertEqual(shutdown.doc.get("last_error"), last_error)
                self.assertEqual(shutdown.conn_id != running.conn_id, reconnected, self.agent.describe())
                self.assert_well_formed()

    def test_silence_counts_a_timeout_and_no_wait_time(self):
        self.agent.on(KIND_REPORT, GOOD, Silence())
        php_cli(code="<?php").assert_ok()
        self.agent.wait_messages(3, kind=KIND_REPORT)
        stats = self.report_docs()[2]["stats"]
        self.assertEqual(stats["total_timeout_wfa_module"], 1)
        self.assertEqual(stats["total_wait_for_response_module"], 2)
        self.assertEqual(stats["total_agent_requests"], 2)


class LateAnswerIsNeverTakenForTheNext(AgentTestCase):

    def test_late_answer_then_next_exchange(self):
        follow = settings(config_id=5, **REPORT_EVERY_REQUEST)
        self.agent.on(KIND_REPORT, GOOD, [Delay(0.3), Send(settings(config_id=99, **REPORT_EVERY_REQUEST))],
                      follow, follow)
        with self.serve_page("<?php echo 'page';") as server:
            self.agent.wait_messages(1, kind=KIND_REPORT)
            self.assertEqual(server.get("/index.php")[2], "page")
            self.agent.wait_messages(2, kind=KIND_REPORT)
            time.sleep(0.6)  # the late answer has been sent by now
            self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php")[2], "page")
            self.agent.wait_messages(4, kind=KIND_REPORT)
        docs = self.report_docs()
        self.assertEqual(docs[2]["config_id"], 1, "the late answer was dropped")
        self.assertEqual(docs[3]["config_id"], 5)
        self.assertEqual(docs[3]["stats"]["total_timeout_wfa_module"], 1)


class TrickleCannotHoldAnExchange(AgentTestCase):
    """An agent that sends a byte every 50 ms, never a BEL, keeps each
    pause under the 100 ms silence limit; the 500 ms bound on the whole
    answer still ends the exchange."""

    def test_trickling_answer_to_a_script_message(self):
        self.agent.on(KIND_REPORT, settings(config_id=1, send_last_error=True))
        self.agent.on(KIND_DIRECT, Trickle(0.05, 100), Send("second"))
        res = php_cli(code="""<?php
            $t = hrtime(true);
            $first = __vrmta('{"n":1}', true);
            $seconds = (hrtime(true) - $t) / 1e9;
            $second = __vrmta('{"n":2}', true);
            echo json_encode([$first, $second, $seconds]);
        """).assert_ok()
        first, second, seconds = json.loads(res.stdout)
        self.assertIsNone(first, "a trickle is no answer")
        self.assertEqual(second, "second", "the trickle's bytes are never taken for the next answer")
        self.assertGreaterEqual(seconds, ANSWER_BOUND * 0.9, "the bytes kept coming until the bound")
        self.assertLess(seconds, ANSWER_BOUND * SLACK)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(self.report_docs()[1].get("last_error"), SLOW)
        direct = self.agent.of_kind(KIND_DIRECT)
        self.assertNotEqual(direct[0].conn_id, direct[1].conn_id, "the failed exchange closed the connection")
        self.assertEqual(self.agent.wait_closed(direct[0].conn_id).closed_by, "module")


class StaleBytesBeforeAWaitedMessage(AgentTestCase):
    """Answers to messages that were not waited for are discarded before a
    waited message goes out, without waiting for more."""

    # The pause lets even a loaded machine's agent finish the stale answer
    # before the waited message goes out.
    SCRIPT = """<?php
        __vrmta('{"n":1}', false);
        usleep(500000);
        echo __vrmta('{"n":2}', true);
    """

    def test_stale_answer_is_discarded(self):
        self.agent.on(KIND_REPORT, settings(config_id=1))
        self.agent.on(KIND_DIRECT, "stale", "fresh")
        res = php_cli(code=self.SCRIPT).assert_ok()
        self.assertEqual(res.stdout, "fresh")
        direct = self.agent.wait_messages(2, kind=KIND_DIRECT)
        self.assertEqual(direct[0].conn_id, direct[1].conn_id, "a whole stale answer needs no new connection")

    def test_stale_answer_still_coming_is_never_taken(self):
        # 3 MB do not fit the socket buffer: the agent is still writing
        # when the waited message goes out.
        self.agent.on(KIND_REPORT, settings(config_id=1))
        self.agent.on(KIND_DIRECT, Send("s" * 3_000_000), "fresh")
        res = php_cli(code=self.SCRIPT).assert_ok()
        self.assertEqual(res.stdout, "fresh")


@dataclass
class SignalPeer(Action):
    """Sends `signum` to process `pid` every `every` seconds for `seconds`
    (stops early when the process is gone)."""
    pid: int
    seconds: float
    every: float = 0.02
    signum: int = signal.SIGWINCH

    def run(self, ch):
        end = time.monotonic() + self.seconds
        while time.monotonic() < end:
            try:
                os.kill(self.pid, self.signum)
            except ProcessLookupError:
                return
            ch.wait(self.every)


class UdpVerdictWaitAndSignals(AgentTestCase):
    """Signals (PHP's timers, a script's pcntl handlers) interrupt the wait
    for a verdict; it resumes with the time left."""

    agent_transports = ("udp",)

    # SIGWINCH is ignored by default, so a signal that arrives after PHP
    # restored the default handling at its end does no harm.
    SCRIPT = """<?php
        $dir = %s;
        $signals = 0;
        pcntl_async_signals(true);
        pcntl_signal(SIGWINCH, function () use (&$signals) { $signals++; });
        register_shutdown_function(function () use (&$signals, &$t) {
            echo json_encode(['signals' => $signals, 'seconds' => (hrtime(true) - $t) / 1e9]);
        });
        $t = hrtime(true);
        exec("touch $dir/ran");
        echo 'ran';
    """

    def run_watched(self, wait_micros, reply):
        tmp = tempfile.mkdtemp(prefix="velkor-signals-")
        self.addCleanup(shutil.rmtree, tmp, True)
        self.agent.on(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1,
                                            signal_wait_time_micro_secs=wait_micros))
        self.agent.default(KIND_SIGNAL, reply)
        res = php_cli(code=self.SCRIPT % json.dumps(tmp)).assert_ok()
        ran = os.path.exists(os.path.join(tmp, "ran"))
        output, _, summary = res.stdout.rpartition("{")
        return output, json.loads("{" + summary), ran

    def test_verdict_after_signals_is_obeyed(self):
        # Signals every 20 ms for 0.6 s, then the verdict "halt".
        reply = lambda m: [SignalPeer(m.doc["pid"], 0.6), Send('{"action": 2}')]
        output, summary, ran = self.run_watched(3_000_000, reply)
        self.assertEqual(output, BLOCK, "the verdict came after the signals and was obeyed")
        self.assertFalse(ran)
        self.assertGreaterEqual(summary["signals"], 3, "signals arrived during the wait")

    def test_signals_do_not_stretch_the_wait(self):
        # No verdict; signals keep coming for longer than the wait.
        reply = lambda m: SignalPeer(m.doc["pid"], 2.0)
        output, summary, ran = self.run_watched(300_000, reply)
        self.assertEqual(output, "ran")
        self.assertTrue(ran)
        self.assertGreaterEqual(summary["signals"], 3)
        self.assertGreaterEqual(summary["seconds"], 0.3 * 0.9, "the wait was not abandoned at a signal")
        self.assertLess(summary["seconds"], 0.3 * SLACK, "the time left shrinks with every signal")

    def test_zero_wait_is_never_unbounded(self):
        output, summary, ran = self.run_watched(0, Silence())
        self.assertEqual(output, "ran")
        self.assertLess(summary["seconds"], 1)


class ConnectionClosedAtShutdown(AgentTestCase):
    """The module closes its connection at shutdown rather than leaving it to
    the end of the process. A probe extension loaded before the module shuts
    down after it, while the process is alive, and counts the connections
    to the agent still open; loaded after the module it shuts down before,
    and must see the connection (so the probe can see one at all)."""

    def test_closed_by_the_module(self):
        probe = os.path.join(os.path.dirname(module_path()), "fixtures", "socket_probe.so")
        self.agent.default(KIND_REPORT, settings(config_id=1))
        for order, expected in (("before", 0), ("after", 1)):
            with self.subTest(probe_loaded=order):
                load = dict(load_before=[probe]) if order == "before" else dict(ini=[("extension", probe)])
                res = php_cli(code="<?php echo __vrmta('{}', false) ?? 'sent';", **load).assert_ok()
                self.assertEqual(res.stdout, "sent")
                self.assertIn(f"socket_probe: {expected} agent connections open", res.stderr)


class HostileUdpAnswers(AgentTestCase):
    agent_transports = ("udp",)

    CASES = [
        ("garbage", Send("\x00\x01 not json"), 0),
        ("empty datagram", Send(""), 0),
        ("largest datagram", Send(settings(config_id=5) + " " * (65507 - len(settings(config_id=5)))), 5),
        ("too late", [Delay(0.7), Send(settings(config_id=5))], 0),
        ("several datagrams", Pieces(settings(config_id=5), 2, 0.01), 0),
    ]

    def test_hostile_datagrams(self):
        for name, answer, config_id in self.CASES:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, answer)
                res = php_cli(code="<?php echo 'survived';").assert_ok()
                self.assertEqual(res.stdout, "survived")
                self.assertLess(res.elapsed, 10)
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(self.report_docs()[1]["config_id"], config_id)


if __name__ == "__main__":
    unittest.main()
