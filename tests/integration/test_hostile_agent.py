"""A broken or hostile agent never crashes PHP, never holds a script past
the time limits, and never has a stale answer taken for a later one."""
import json
import time
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Close, Delay, Flood, Pieces, Send, Silence
from support.phprun import php_cli

GOOD = settings(config_id=1, **REPORT_EVERY_REQUEST)
HALF = "AUDS read error - half a message? No bell character."
CLOSED = "AUDS read error - connection closed by the agent"
TOO_BIG = "Memory allocation error in ReadAUDS"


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
