"""PHP code the agent sends with a verdict runs inside the script at the
watched call and may decide the verdict itself."""
import base64
import json
import os
import shutil
import tempfile
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Send
from support.phprun import php_cli

KIND_SIGNAL = 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"


def answer(action, code):
    return Send(json.dumps({"action": action, "response_php": base64.b64encode(code.encode()).decode()}))


# Agent code that ends in a fatal error: the engine unwinds from inside the
# code straight to the request's end.
FATAL_CODE = [
    # name, code, part of the error message
    ("compile error", "<?php function strlen() {} ?>", "Cannot redeclare"),
    ("E_USER_ERROR", "<?php @trigger_error('agent gave up', E_USER_ERROR); ?>", "agent gave up"),
    ("time limit", "<?php set_time_limit(1); while (true) {} ?>", "Maximum execution time"),
]
BLOCKING_CODE = "<?php $GLOBALS['velkor_action'] = 2; ?>"


def in_turn(*replies):
    """Replies given one after the other, then none. Unlike the agent's
    queue, a new one leaves nothing over from a case that failed."""
    left = list(replies)
    return lambda message: left.pop(0) if left else None


# A fatal error leaves the request's memory to the engine, which frees it
# all at once; with PHP's allocator switched off for the sanitizer runs,
# only tracked allocation does that.
AFTER_FATAL_ENV = {"USE_TRACKED_ALLOC": "1"}


class AgentCode(AgentTestCase):

    def run_watched(self, reply, ini=None):
        tmp = tempfile.mkdtemp(prefix="velkor-code-")
        self.addCleanup(shutil.rmtree, tmp, True)
        marker = os.path.join(tmp, "ran")
        call = f"exec('touch {marker}');"
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1, max_bytes_in_json=0))
        self.agent.default(KIND_SIGNAL, reply)
        res = php_cli(code=f"<?php echo 'before '; {call} echo 'after';", ini=ini)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        return res, os.path.exists(marker), self.stats_of("shutdown")

    def run_script(self, reply, body):
        """A CLI run of `body`, where {call} is a watched call (a command
        that creates the file {marker}); returns the result, whether the
        call ran and the shutdown report's counters."""
        tmp = tempfile.mkdtemp(prefix="velkor-code-")
        self.addCleanup(shutil.rmtree, tmp, True)
        marker = os.path.join(tmp, "ran")
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1, max_bytes_in_json=0))
        self.agent.default(KIND_SIGNAL, reply)
        body = body.replace("{call}", "exec('touch {marker}');").replace("{marker}", marker)
        res = php_cli(code="<?php " + body)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        return res, os.path.exists(marker), self.stats_of("shutdown")

    def test_verdict_from_agent_code(self):
        cases = [
            # name, reply, ran, output, invalid counter
            ("code blocks", answer(0, "<?php $GLOBALS['velkor_action'] = 2; ?>"), False, "before " + BLOCK, None),
            ("code allows", answer(2, "<?php $GLOBALS['velkor_action'] = 0; ?>"), True, "before after", None),
            ("code sets nothing", answer(2, "<?php $x = 1; ?>"), True, "before after", 1),
            ("not an integer", answer(2, "<?php $GLOBALS['velkor_action'] = '2'; ?>"), True, "before after", 1),
            ("out of range", answer(0, "<?php $GLOBALS['velkor_action'] = 5; ?>"), True, "before after", 1),
            ("too short to run", answer(2, "<?php ?>"), True, "before after", None),
            ("not framed", answer(2, "$GLOBALS['velkor_action'] = 0;"), False, "before " + BLOCK, None),
            ("global scope", answer(0, "<?php $velkor_action = 2; ?>"), False, "before " + BLOCK, None),
        ]
        for name, reply, ran, output, invalid in cases:
            with self.subTest(case=name):
                res, did_run, stats = self.run_watched(reply)
                self.assertEqual(res.returncode, 0, res.describe())
                self.assertEqual(res.stdout, output)
                self.assertEqual(did_run, ran)
                self.assertEqual(stats.get("invalid_return_value_agent_supplied_function"), invalid)

    def test_verdict_is_read_where_the_code_ran(self):
        cases = [
            # name, script, agent code, blocked
            ("top level", "{call}", "<?php $velkor_action = 2; ?>", True),
            ("inside a function", "function f() { {call} } f();", "<?php $velkor_action = 2; ?>", True),
            ("global declared inside a function", "function f() { {call} } f();",
             "<?php global $velkor_action; $velkor_action = 2; ?>", True),
            ("$GLOBALS inside a function", "function f() { {call} } f();", BLOCKING_CODE, True),
            ("method", "class C { function m() { {call} } } (new C)->m();", "<?php $velkor_action = 2; ?>", True),
            # The watched function is itself the shutdown function: no user
            # code is running, and the code runs with the global variables.
            ("no user code running", "register_shutdown_function('exec', 'touch {marker}');",
             "<?php $velkor_action = 2; ?>", True),
            # A value the script set itself is never taken for the verdict.
            ("set by the script", "$velkor_action = 2; {call}", "<?php $x = 1; ?>", False),
            ("set by the script, call in a function", "$velkor_action = 2; function f() { {call} } f();",
             "<?php $x = 1; ?>", False),
            ("local set by the script", "function f() { $velkor_action = 2; {call} } f();", "<?php $x = 1; ?>",
             False),
        ]
        for name, body, code, blocked in cases:
            with self.subTest(case=name):
                res, ran, stats = self.run_script(answer(0, code), "echo 'before '; " + body + " echo 'after';")
                self.assertEqual(res.returncode, 0, res.describe())
                self.assertEqual(ran, not blocked, res.describe())
                self.assertEqual(BLOCK in res.stdout, blocked, res.stdout)
                self.assertNotIn("Warning", res.stdout)
                self.assertEqual(stats.get("invalid_return_value_agent_supplied_function"),
                                 None if blocked else 1)

    def test_fatal_error_in_agent_code_holds_back_nothing(self):
        # After the fatal error the script's shutdown function makes a
        # watched call; the agent's code for that one still decides it, and
        # the shutdown report still goes out.
        for name, code, message in FATAL_CODE:
            with self.subTest(case=name):
                tmp = tempfile.mkdtemp(prefix="velkor-code-")
                self.addCleanup(shutil.rmtree, tmp, True)
                ran, late = os.path.join(tmp, "ran"), os.path.join(tmp, "late")
                self.agent.clear()
                self.agent.on(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1, max_bytes_in_json=0))
                self.agent.default(KIND_SIGNAL, in_turn(answer(0, code), answer(0, BLOCKING_CODE)))
                res = php_cli(code=f"""<?php
                    register_shutdown_function(function () {{ exec('touch {late}'); echo 'late'; }});
                    echo 'before '; exec('touch {ran}'); echo 'after';""", env=AFTER_FATAL_ENV)
                self.assertIn("Fatal error", res.stdout, res.describe())
                self.assertIn(message, res.stdout)
                self.assertNotIn("after", res.stdout)
                self.assertFalse(os.path.exists(ran))
                self.agent.wait_messages(2, kind=KIND_REPORT)
                self.assertEqual(self.statuses(), ["startup", "shutdown"])
                self.assertEqual(self.stats_of("shutdown")["total_signals"], 2)
                self.assertTrue(res.stdout.endswith(BLOCK), res.stdout)
                self.assertFalse(os.path.exists(late), "the agent's code blocked the late write")

    def test_fatal_error_in_agent_code_under_the_server(self):
        # The request that failed still reports at its end, and the next
        # request's verdict code runs.
        members = dict(config_id=1, mod_high_risk_count=1, max_bytes_in_json=0, **REPORT_EVERY_REQUEST)
        page = "<?php echo 'before '; exec('touch ' . $_GET['marker']); echo 'after';"
        for name, code, message in FATAL_CODE:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.default(KIND_REPORT, settings(**members))
                self.agent.default(KIND_SIGNAL, in_turn(answer(0, code), answer(0, BLOCKING_CODE)))
                with self.serve_page(page, env=AFTER_FATAL_ENV) as server:
                    self.agent.wait_messages(1, kind=KIND_REPORT)
                    first, second = (os.path.join(self.docroot, n) for n in ("first", "second"))
                    body = server.get(f"/index.php?marker={first}")[2]
                    self.assertIn("Fatal error", body)
                    self.assertIn(message, body)
                    self.agent.wait_messages(2, kind=KIND_REPORT)
                    body = server.get(f"/index.php?marker={second}")[2]
                    self.assertEqual(body, "before " + BLOCK)
                    self.assertFalse(os.path.exists(first))
                    self.assertFalse(os.path.exists(second))
                    self.agent.wait_messages(3, kind=KIND_REPORT)
                self.agent.wait_messages(4, kind=KIND_REPORT)
                self.assertEqual(self.statuses(), ["startup", "running", "running", "shutdown"])

    def test_failing_agent_code_leaves_nothing_pending(self):
        cases = [
            ("parse error", "<?php this is not php; ?>", "ParseError"),
            ("exception", "<?php throw new RuntimeException('boom'); ?>", "RuntimeException in VelkorDivovuz: boom"),
        ]
        for name, code, warning in cases:
            with self.subTest(case=name):
                res, ran, stats = self.run_watched(answer(2, code), ini={"log_errors": "1"})
                self.assertEqual(res.returncode, 0, res.describe())
                self.assertTrue(res.stdout.startswith("before "))
                self.assertTrue(res.stdout.endswith("after"), res.stdout)
                # Logged (the command line's log is its stderr), never shown.
                self.assertNotIn("Warning", res.stdout)
                self.assertIn("PHP Warning:  velkorprotect: ", res.stderr)
                self.assertIn(warning, res.stderr)
                self.assertNotIn("Fatal", res.stdout)
                self.assertTrue(ran, "verdict 0: the call goes on")
                self.assertNotIn("invalid_return_value_agent_supplied_function", stats)

    def test_exit_in_agent_code_ends_the_script(self):
        res, ran, stats = self.run_watched(answer(0, "<?php echo 'agent exit'; exit(); ?>"))
        self.assertEqual(res.returncode, 0, res.describe())
        self.assertEqual(res.stdout, "before agent exit")
        self.assertFalse(ran, "the watched call does not run while the script exits")

    def test_agent_code_is_not_evaluated_while_agent_code_runs(self):
        # The agent's code makes a watched call of its own; the answer to
        # that call carries code again, which is not run (verdict 0).
        res, ran, stats = self.run_watched(answer(0, "<?php exec('true'); $GLOBALS['velkor_action'] = 1; ?>"))
        self.assertEqual(res.stdout, "before after")
        self.assertTrue(ran)
        self.assertEqual(stats["total_signals"], 2)


if __name__ == "__main__":
    unittest.main()
