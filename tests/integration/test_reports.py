"""Module reports at start-up and shutdown, over both transports, and the
settings the agent answers with."""
import os
import tempfile
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.phprun import expected_php_member, php_cli, skip_under_valgrind

REPORT_HEAD = ["php", "divovuz", "sapi", "config_id", "status", "tid"]

# Tests that time the module against its wait bounds.
TIMED = "the run's length measures the module's wait bounds"


class ReportsOverTheStream(AgentTestCase):

    def test_cli_run_sends_startup_then_shutdown_report_framed(self):
        self.agent.on(KIND_REPORT, settings(config_id=7), settings(config_id=7))
        res = php_cli(code="<?php echo 'ran';").assert_ok()
        self.assertEqual(res.stdout, "ran")
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(len(self.agent.messages), 2, self.agent.describe())
        startup, shutdown = self.reports()
        for message in (startup, shutdown):
            self.assertEqual(message.transport, "auds")
            self.assertEqual(message.raw[:4], b"\x04\x00\x00\x00")
            self.assertEqual(message.raw[4:24], bytes(20))
            self.assertTrue(message.raw.endswith(b"\x07"))
            self.assertEqual(len(message.raw), 24 + len(message.text) + 1)
            self.assertNotIn(b"\n", message.text)
            self.assertNotIn(b": ", message.text)
        self.assert_well_formed()
        self.assertEqual(startup.conn_id, shutdown.conn_id, "one connection for the process")

        self.assertEqual(list(startup.doc), REPORT_HEAD + ["stats"])
        self.assertEqual(startup.doc["php"], expected_php_member())
        self.assertEqual(startup.doc["divovuz"], "5.1.43")
        self.assertEqual(startup.doc["sapi"], "cli")
        self.assertEqual(startup.doc["config_id"], 0)
        self.assertEqual(startup.doc["status"], "startup")
        self.assertEqual(startup.doc["tid"], self.agent.connections[startup.conn_id].pid,
                         "the CLI starts the module on the process's first thread")
        self.assertEqual(list(startup.doc["stats"]), ["start"])
        self.assertGreater(startup.doc["stats"]["start"], 1600000000)

        self.assertEqual(list(shutdown.doc), REPORT_HEAD + ["stats"])
        self.assertEqual(shutdown.doc["status"], "shutdown")
        self.assertEqual(shutdown.doc["config_id"], 7, "the startup answer's settings are in force")
        stats = shutdown.doc["stats"]
        self.assertEqual(stats["start"], startup.doc["stats"]["start"])
        self.assertEqual(stats["total_wait_for_response_module"], 1)
        self.assertEqual(stats["total_agent_requests"], 1)
        self.assertEqual(stats["total_requests_other"], 1)
        self.assertNotIn("total_requests_get", stats)
        self.assertNotIn("total_timeout_wfa_module", stats)
        keys = list(stats)
        self.assertLess(keys.index("total_agent_requests"), keys.index("total_requests_other"))

    def test_loaded_ini_file_is_named_first(self):
        with tempfile.TemporaryDirectory() as tmp:
            ini = os.path.join(tmp, "php.ini")
            with open(ini, "w") as f:
                f.write("memory_limit=256M\n")
            # That file alone: the system's conf.d would load every shared
            # extension installed, whose libraries (libxml2's, gd's) keep
            # memory the sanitizer runs see leaked once PHP unloads them.
            php_cli(code="<?php", use_ini_file=ini, env={"PHP_INI_SCAN_DIR": ""}).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        for doc in self.report_docs():
            self.assertEqual(list(doc)[0], "ini")
            self.assertEqual(doc["ini"], ini)

    @skip_under_valgrind(TIMED)
    def test_silent_agent_times_out_within_limits(self):
        res = php_cli(code="<?php echo 'done';").assert_ok()
        self.assertEqual(res.stdout, "done")
        # Two reports wait 100 ms each for an answer that never comes.
        self.assertLess(res.elapsed, 5)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        stats = self.stats_of("shutdown")
        self.assertEqual(stats["total_timeout_wfa_module"], 1)
        self.assertEqual(stats["total_wait_for_response_module"], 1)
        self.assertEqual(stats["total_agent_requests"], 1)
        self.assertNotIn("total_time_wait_for_agent_module_ms", stats, "a timed-out stream read adds no time")

    def test_last_error_is_reported_once(self):
        # A malformed eval key in the first answer leaves an error; the next
        # report carries it and clears it.
        self.agent.on(KIND_REPORT, settings(config_id=1, eval_key="abc", **REPORT_EVERY_REQUEST))
        php_cli(code="<?php").assert_ok()
        self.agent.wait_messages(3, kind=KIND_REPORT)
        running, shutdown = self.report_docs()[1:]
        self.assertEqual(running["status"], "running")
        self.assertEqual(running["last_error"], "Invalid eval key length: 3")
        self.assertNotIn("last_error", shutdown)

    def test_last_error_kept_back_without_send_last_error(self):
        self.agent.on(KIND_REPORT, settings(config_id=1, eval_key="abc", stats_interval_secs=-1))
        php_cli(code="<?php").assert_ok()
        self.agent.wait_messages(3, kind=KIND_REPORT)
        for doc in self.report_docs():
            self.assertNotIn("last_error", doc)

    def test_answer_that_is_not_an_object_changes_nothing(self):
        for answer in ("[1,2,3]", "42", '"text"', "null"):
            with self.subTest(answer=answer):
                self.agent.clear()
                self.agent.on(KIND_REPORT, settings(config_id=3, **REPORT_EVERY_REQUEST), answer)
                php_cli(code="<?php").assert_ok()
                self.agent.wait_messages(3, kind=KIND_REPORT)
                self.assertEqual(self.report_docs()[2]["config_id"], 3)

    def test_repeated_config_id_keeps_the_settings(self):
        # The second answer repeats the identifier: its interval is ignored,
        # so the schedule of the first answer still holds.
        self.agent.on(KIND_REPORT, settings(config_id=5, **REPORT_EVERY_REQUEST),
                      settings(config_id=5, stats_interval_secs=300))
        php_cli(code="<?php").assert_ok()
        self.agent.wait_messages(3, kind=KIND_REPORT)
        self.assertEqual(self.statuses(), ["startup", "running", "shutdown"])
        self.assertEqual(self.report_docs()[2]["config_id"], 5)

    def test_rejected_rasp_code_is_counted(self):
        self.agent.on(KIND_REPORT, settings(config_id=2, rasp_eval="dG9vIHNob3J0IGNvZGU=",
                                            **REPORT_EVERY_REQUEST))
        php_cli(code="<?php").assert_ok()
        self.agent.wait_messages(3, kind=KIND_REPORT)
        running = self.report_docs()[1]
        self.assertEqual(running["stats"]["rinit_eval_base64decode_error"], 1)
        self.assertEqual(running["last_error"], "Failed to decode RASP eval (missing <?php or ?>)")


class ReportsOverUdp(AgentTestCase):
    agent_transports = ("udp",)

    def test_reports_go_by_udp_without_terminator_and_answers_apply(self):
        self.agent.on(KIND_REPORT, settings(config_id=11))
        php_cli(code="<?php echo 'ran';").assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        startup, shutdown = self.reports()
        for message in (startup, shutdown):
            self.assertEqual(message.transport, "udp")
            self.assertEqual(message.raw[:4], b"\x04\x00\x00\x00")
            self.assertEqual(message.raw[4:24], bytes(20))
            self.assertEqual(len(message.raw), 24 + len(message.text))
            self.assertEqual(message.peer[0], "127.0.0.1")
        self.assert_well_formed()
        self.assertEqual(shutdown.doc["config_id"], 11)
        self.assertEqual(shutdown.doc["stats"]["total_wait_for_response_module"], 1)

    @skip_under_valgrind(TIMED)
    def test_silent_udp_agent_costs_the_wait_but_no_timeout_count(self):
        res = php_cli(code="<?php echo 'done';").assert_ok()
        self.assertEqual(res.stdout, "done")
        self.assertLess(res.elapsed, 5)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        stats = self.stats_of("shutdown")
        self.assertNotIn("total_timeout_wfa_module", stats)
        self.assertGreaterEqual(stats["total_time_wait_for_agent_module_ms"], 450)

    def test_udp_port_and_address_come_from_the_ini_entries(self):
        self.agent.stop()
        other = self.start_agent("udp", udp_port=0)
        php_cli(code="<?php", ini={"velkorprotect.port": other.udp_port}).assert_ok()
        other.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(self.reports(), [])


class NoAgent(AgentTestCase):
    agent_transports = ()

    @skip_under_valgrind(TIMED)
    def test_script_runs_normally_without_any_agent(self):
        res = php_cli(code="<?php echo 6 * 7;").assert_ok()
        self.assertEqual(res.stdout, "42")
        self.assertLess(res.elapsed, 5)


if __name__ == "__main__":
    unittest.main()
