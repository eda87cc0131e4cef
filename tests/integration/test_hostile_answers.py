"""No answer of any size or shape ends, aborts or fails a PHP process or a
request: answers far beyond what settings and verdicts need are refused
before they are parsed (counted, with the reason in last_error), and what is
parsed is built outside the script's memory limit."""
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Send
from support.phprun import is_sanitized, php_cli, under_valgrind

KIND_SIGNAL = 8
REFUSED = "refused"   # counted in refused_agent_answers
PARSED = "parsed"     # within the bounds: parsed (and rejected by cJSON or applied)

# name, answer, what becomes of it as a settings document. Encoded once
# here: the module waits only 100 ms for an answer's first byte.
HOSTILE = [(name, answer.encode(), fate) for name, answer, fate in [
    ("flat array of 3 million numbers", "[" + ",".join(["1"] * 3_000_000) + "]", REFUSED),
    ("nesting at cJSON's depth limit", "[" * 1000 + "]" * 1000, PARSED),
    ("nesting past it", "[" * 1001 + "]" * 1001, PARSED),
    ("15 MB string member", '{"config_id": 5, "x": "' + "a" * 15_000_000 + '"}', REFUSED),
    ("200,000 keys", "{" + ",".join(f'"k{i}":{i}' for i in range(200_000)) + "}", REFUSED),
]]
SMALL_MEMORY = {"memory_limit": "16M"}
# PHP's own allocator, as in production: it enforces the memory limit. The
# sanitizer runs keep the C allocator, so that they see every block.
ZEND_ALLOC = {} if is_sanitized() else {"USE_ZEND_ALLOC": "1"}


def within_reach(cases):
    """The answers the module can take whole within its 500 ms: under
    valgrind it reads some 20 times slower, so the 15 MB answer ends in
    that time limit instead of its refusal (which the normal runs check)."""
    if not under_valgrind():
        return cases
    return [case for case in cases if len(case[1]) < 8_000_000]


class HostileAnswers(AgentTestCase):

    agent_transports = ("auds",)

    def test_at_start_up(self):
        for name, answer, fate in within_reach(HOSTILE):
            with self.subTest(answer=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, Send(answer))
                res = php_cli("<?php echo 'ok';", ini=SMALL_MEMORY, env=ZEND_ALLOC, timeout=30)
                res.assert_ok()
                self.assertEqual(res.stdout, "ok")
                self.agent.wait_messages(2, kind=KIND_REPORT)
                stats = self.stats_of("shutdown")
                self.assertEqual(stats.get("refused_agent_answers"), 1 if fate == REFUSED else None)
                self.assertEqual(self.report_docs()[-1]["config_id"], 0, "nothing was applied")

    def test_to_a_periodic_report_under_the_server(self):
        hostile = within_reach(HOSTILE)
        self.agent.on(KIND_REPORT, settings(config_id=1, **REPORT_EVERY_REQUEST),
                      *[Send(answer) for _, answer, _ in hostile])
        self.agent.default(KIND_REPORT, settings(config_id=1, **REPORT_EVERY_REQUEST))
        with self.serve_page("<?php echo 'page';", ini=SMALL_MEMORY, env=ZEND_ALLOC) as server:
            for _ in hostile:
                self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php")[2], "page")
            self.agent.wait_messages(len(hostile) + 2, kind=KIND_REPORT)
        running = [d for d in self.report_docs() if d.get("status") == "running"]
        self.assertEqual([d["config_id"] for d in running], [1] * len(running), "nothing was applied")
        refused = sum(1 for _, _, fate in hostile if fate == REFUSED)
        self.assertEqual(running[-1]["stats"]["refused_agent_answers"], refused)
        errors = [d.get("last_error", "") for d in running]
        self.assertIn("Agent answer refused: more than 100000 JSON values", errors)
        if len(hostile) == len(HOSTILE):
            self.assertTrue(any(e.startswith("Agent answer refused: ") and "bytes, more than 4194304" in e
                                for e in errors), errors)

    def test_to_a_waited_signal_mid_request(self):
        verdicts = HOSTILE + [("verdict of 2 MB", b'{"action": 2, "context": "' + b"c" * 2_000_000 + b'"}', REFUSED)]
        for name, answer, _ in within_reach(verdicts):
            with self.subTest(answer=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1))
                self.agent.on(KIND_SIGNAL, Send(answer))
                res = php_cli("<?php exec('true'); echo 'after';", ini=SMALL_MEMORY, env=ZEND_ALLOC, timeout=30)
                res.assert_ok()
                self.assertEqual(res.stdout, "after", "the call ran; the script went on")
                self.agent.wait_messages(2, kind=KIND_REPORT)
                refused = self.stats_of("shutdown").get("refused_agent_answers")
                self.assertEqual(refused, 1 if answer.startswith(b"{") else None)


if __name__ == "__main__":
    unittest.main()
