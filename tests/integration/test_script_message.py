"""__vrmta: a script's own message to the agent, with the common event
fields and the call stack."""
import json
import os
import re
import tempfile
import unittest

from support.agentcase import KIND_REPORT, AgentTestCase, settings
from support.fakeagent import Delay, Send
from support.phprun import expected_php_member, php_cgi, php_cli, php_server, skip_under_valgrind

KIND_DIRECT = 10
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
DEFAULTS = settings(config_id=1)

# Tests that time the module against its wait bounds.
TIMED = "the run's length measures the module's wait bounds"


class DirectMessages(AgentTestCase):

    def direct(self):
        return self.agent.of_kind(KIND_DIRECT)

    def test_message_without_waiting(self):
        self.agent.on(KIND_REPORT, DEFAULTS)
        res = php_cli(code="""<?php
            function relay($m) { return __vrmta($m, false); }
            var_dump(relay('{"a":1}'));
        """).assert_ok()
        self.assertEqual(res.stdout.strip(), "NULL")
        self.agent.wait_messages(1, kind=KIND_DIRECT)
        (message,) = self.direct()
        self.assertEqual(message.raw[:4], b"\x0a\x00\x00\x00")
        self.assertIsNone(message.answer, "nothing was awaited, nothing answered")
        doc = message.doc
        self.assertEqual(doc["rasp"], {"a": 1})
        self.assertEqual(list(doc)[-1], "rasp")
        self.assertEqual(doc["intercepted_function"], "__vrmta")
        self.assertRegex(doc["request_id"], UUID)
        self.assertEqual(doc["sapi"], "cli")
        self.assertEqual(doc["divovuz"], "5.1.43")
        self.assertEqual(doc["php"], expected_php_member())
        self.assertEqual(doc["pid"], self.agent.connections[message.conn_id].pid)
        self.assertEqual(doc["tid"], doc["pid"], "the CLI runs on the process's first thread")
        self.assertTrue(doc["path"].endswith("test.php"))
        for absent in ("url", "ip", "user_agent", "referrer", "included_files", "is_excess_runtime",
                       "current_high_risk_count", "current_create_mutate_count"):
            self.assertNotIn(absent, doc)
        functions = [frame.get("function") for frame in doc["backtrace"]]
        self.assertEqual(functions, ["__vrmta", "relay"])
        keys = list(doc)
        order = ["request_id", "divovuz", "pid", "tid", "php", "sapi", "intercepted_function", "cwd", "time",
                 "request_start_time", "runtime_sec", "path", "backtrace", "rasp"]
        self.assertEqual([k for k in keys if k in order], order)

    def test_waiting_returns_the_raw_answer(self):
        cases = [
            ("plain", Send('{"ok":true}'), '{"ok":true}'),
            ("cut at NUL", Send("before\x00after"), "before"),
            ("not JSON", Send("<<anything>>"), "<<anything>>"),
            ("silence", None, None),
            ("too late", [Delay(0.4), Send("late")], None),
        ]
        for name, answer, expected in cases:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, DEFAULTS)
                self.agent.on(KIND_DIRECT, answer)
                res = php_cli(code="<?php var_export(__vrmta('{\"q\":1}', true));").assert_ok()
                self.assertEqual(res.stdout, "NULL" if expected is None else repr(expected))
                self.assertLess(res.elapsed, 10)

    def test_waiting_near_the_memory_limit(self):
        # Reading an answer takes no memory from the script's limit (which
        # only the engine's own allocator enforces).
        cases = [("stream", ("auds", "udp")), ("udp", ("udp",))]
        for name, transports in cases:
            with self.subTest(transport=name):
                self.agent.stop()
                self.agent = self.start_agent(*transports)
                self.agent.on(KIND_REPORT, DEFAULTS)
                self.agent.on(KIND_DIRECT, Send("answer"))
                # Two texts of 1.5 MB fill the script's two memory chunks up
                # to the 4 MB limit: a further chunk would end the script.
                res = php_cli(code="""<?php
                    $a = str_repeat('x', 1500000);
                    $b = str_repeat('y', 1500000);
                    var_export(__vrmta('{}', true));
                """, ini={"memory_limit": "4M"}, env={"USE_ZEND_ALLOC": "1"}).assert_ok()
                self.assertEqual(res.stdout, "'answer'")

    def test_waiting_over_udp(self):
        self.agent.stop()
        self.agent = self.start_agent("udp")
        self.agent.on(KIND_DIRECT, Send("udp answer"))
        res = php_cli(code="<?php var_export(__vrmta('{}', true));").assert_ok()
        self.assertEqual(res.stdout, "'udp answer'")

    @skip_under_valgrind(TIMED)
    def test_no_agent_returns_null_within_the_limits(self):
        self.agent.stop()
        res = php_cli(code="<?php var_export(__vrmta('{}', true));").assert_ok()
        self.assertEqual(res.stdout, "NULL")
        self.assertLess(res.elapsed, 5)

    def test_unsafe_messages_are_not_sent_and_counted(self):
        # message, what __vrmta returns: false for a message that is not
        # one JSON value (refused before anything is built), null for one
        # the event's own check refuses (a raw BEL would end it on the
        # stream).
        cases = [
            ("'{'", False),
            ("'not json'", False),
            ("'1},{\"x\":1'", False),
            ("'1]],[[1'", False),
            ("'1,\"pid\":1,\"request_id\":\"forged\",\"path\":\"/x\"'", False),
            ("\"{\\\"a\\\":\\\"\\x07\\\"}\"", None),
        ]
        self.agent.on(KIND_REPORT, settings(config_id=1, send_last_error=True))
        calls = ", ".join(f"__vrmta({message}, false)" for message, _ in cases)
        res = php_cli(code=f"<?php echo json_encode([{calls}, __vrmta('{{\"ok\":1}}', false)]);").assert_ok()
        self.assertEqual(json.loads(res.stdout), [result for _, result in cases] + [None])
        self.agent.wait_messages(3)
        self.agent.wait_idle()
        direct = self.direct()
        self.assertEqual([m.doc["rasp"] for m in direct], [{"ok": 1}], "only the well-formed message goes out")
        self.agent.wait_for(lambda: "shutdown" in self.statuses(), what="the shutdown report")
        report = self.report_docs()[-1]
        self.assertEqual(report["stats"]["failed_json_print_buffer_imbalanced"], len(cases))
        self.assertEqual(report.get("last_error"), "__vrmta: the message is not one JSON value")

    def test_message_size_limit(self):
        # The agent tells the script how long the first event was, so the
        # script can size its next messages to exactly the limit and one
        # byte past it.
        self.agent.on(KIND_REPORT, settings(config_id=1, max_bytes_in_json=0))
        self.agent.on(KIND_DIRECT, lambda message: str(len(message.text)))
        # After a second of run time the event's "runtime_sec" keeps its
        # number of digits for the rest of the script, so the three events
        # differ only by their messages.
        res = php_cli(code="""<?php
            usleep(1100000);
            $pad = fn($n) => '"' . str_repeat('x', $n) . '"';
            $overhead = (int) __vrmta($pad(10), true) - 12;
            $fits = 30690 - $overhead - 2;
            __vrmta($pad($fits), false);
            __vrmta($pad($fits + 1), false);
            echo $fits;
        """).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        sizes = [len(m.text) for m in self.direct()]
        self.assertEqual(sizes[1:], [30690], self.agent.describe())
        self.assertEqual(len(self.direct()[1].raw), 24 + 30690 + 1)
        self.assertEqual(self.stats_of("shutdown")["failed_json_print_buffer_unknown"], 1)

if __name__ == "__main__":
    unittest.main()
