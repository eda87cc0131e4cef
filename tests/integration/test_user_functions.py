"""Sampling of user function calls while the agent's window is open."""
import base64
import os
import subprocess
import tempfile
import time
import unittest

from support.agentcase import KIND_REPORT, AgentTestCase, settings
from support.phprun import module_path, opcache_ini, php_cgi, php_cli, php_cli_binary, run_env, under_valgrind

KIND_SIGNAL = 8
# OPcache's tracing JIT, at start-up, reads uninitialised memory under
# memcheck with USE_ZEND_ALLOC=0, with or without the module.
JIT_UNDER_VALGRIND = "OPcache's JIT start-up is not memcheck-clean without the engine's allocator"
SCRIPT = r"""<?php
function wp_create_user() { return 1; }
function wp_insert_user() { return 2; }
class Users { function wp_insert_user() { return 4; } }
// Declared with another letter case: its name is not the sampled one.
class Accounts { function Wp_Insert_User() { return 3; } }
function other() { return wp_create_user(); }
include __DIR__ . '/inc.php';
wp_insert_user();
other();
(new Users)->wp_insert_user();
(new Accounts)->wp_insert_user();
register_shutdown_function('wp_create_user');
echo 'done';
"""


class UserFunctions(AgentTestCase):

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="velkor-user-")
        self.script = os.path.join(self.dir, "main.php")
        with open(self.script, "w") as f:
            f.write(SCRIPT)
        with open(os.path.join(self.dir, "inc.php"), "w") as f:
            f.write("<?php $included = true;")

    def run_script(self, ini=None, load_before=(), **members):
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, max_bytes_in_json=51200, **members))
        res = php_cli(script=self.script, ini=ini, load_before=load_before).assert_ok()
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.agent.wait_idle(0.1)
        return res

    def test_calls_reported_while_the_window_is_open(self):
        res = self.run_script(user_function_sample_timeout=60)
        self.assertEqual(res.stdout, "done")
        events = [m for m in self.agent.of_kind(KIND_SIGNAL)]
        self.assertEqual([e.doc["intercepted_function"] for e in events],
                         ["wp_insert_user", "wp_create_user", "wp_insert_user", "wp_create_user"])
        for message in events:
            self.assertIsNone(message.answer, "nothing is awaited")
        paths = [e.doc["path"] for e in events]
        self.assertEqual(paths[:3], [self.script] * 3)
        self.assertEqual(paths[3], "unknown", "a shutdown function has no calling file")
        self.assertEqual(events[1].doc["backtrace"][1]["function"], "other")

    def test_no_window_no_reports(self):
        for members in ({}, {"user_function_sample_timeout": 0}):
            with self.subTest(settings=members):
                self.run_script(**members)
                self.assertEqual(self.agent.of_kind(KIND_SIGNAL), [])

    def test_window_closes_at_the_next_request_after_its_time(self):
        self.agent.default(KIND_REPORT, settings(config_id=1, user_function_sample_timeout=2))
        with self.serve_page("<?php function wp_insert_user() {} wp_insert_user(); echo 'page';") as server:
            self.assertEqual(server.get("/index.php")[2], "page")
            self.agent.wait_messages(1, kind=KIND_SIGNAL)
            time.sleep(3.1)
            self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php")[2], "page")
        self.agent.wait_idle(0.2)
        self.assertEqual(len(self.agent.of_kind(KIND_SIGNAL)), 1)

    def test_window_opening_later_reaches_the_next_compilation_or_the_cache(self):
        # The page is compiled while the window is closed; the window opens
        # with the settings answered at the end of the first request. The
        # second request's calls are sampled: without OPcache the page is
        # compiled again, with it the cached page has had the call put in.
        page = "<?php function wp_insert_user() {} class U { function wp_create_user() {} }\n" \
               "wp_insert_user(); (new U)->wp_create_user(); echo 'page';\n" \
               "if (function_exists('opcache_is_script_cached') && opcache_is_script_cached(__FILE__)) echo ' cached';"
        for cache in ("none", "OPcache"):
            with self.subTest(cache=cache):
                ini = opcache_ini() if cache == "OPcache" else {}
                if ini is None:
                    self.skipTest("no OPcache in this runtime")
                expected = "page cached" if ini else "page"
                self.agent.clear()
                self.agent.on(KIND_REPORT, settings(config_id=1, stats_interval_secs=-1))
                self.agent.default(KIND_REPORT,
                                   settings(config_id=2, stats_interval_secs=-1, user_function_sample_timeout=60))
                with self.serve_page(page, ini=ini) as server:
                    self.assertEqual(server.get("/index.php")[2], expected)
                    self.agent.wait_messages(2, kind=KIND_REPORT)
                    self.assertEqual(self.agent.of_kind(KIND_SIGNAL), [])
                    self.assertEqual(server.get("/index.php")[2], expected)
                    self.agent.wait_messages(2, kind=KIND_SIGNAL)
                self.assertEqual([m.doc["intercepted_function"] for m in self.agent.of_kind(KIND_SIGNAL)],
                                 ["wp_insert_user", "wp_create_user"])

    def test_window_opening_during_a_long_command_line_run(self):
        # One command-line run may last as long as a worker: a window that
        # opens with the settings of a report sent in the middle of it
        # samples the functions the run compiled before. (A hooked built-in
        # with agent code sends the report once its interval has passed.)
        code = base64.b64encode(b"<?php $GLOBALS['__vsad_action'] = 'none'; ?>").decode()
        hooks = dict(rasp_functions=["str_repeat"], rinit_enabled=True, rasp_eval=code, stats_interval_secs=1,
                     max_bytes_in_json=51200)
        self.agent.on(KIND_REPORT, settings(config_id=1, **hooks))
        self.agent.default(KIND_REPORT, settings(config_id=2, user_function_sample_timeout=60, **hooks))
        with open(self.script, "w") as f:
            f.write("<?php function wp_insert_user() { return 1; }\n"
                    "wp_insert_user(); sleep(2); str_repeat('a', 1); wp_insert_user(); echo 'done';")
        self.assertEqual(php_cli(script=self.script).assert_ok().stdout, "done")
        self.agent.wait_messages(1, kind=KIND_SIGNAL)
        self.agent.wait_idle(0.2)
        self.assertEqual([m.doc["intercepted_function"] for m in self.agent.of_kind(KIND_SIGNAL)],
                         ["wp_insert_user"], "only the call after the window opened")

    def test_jit_stays_on_while_sampling(self):
        # The module replaces no executor, so OPcache keeps its JIT whatever
        # the sampling window does, and sampled calls are still seen.
        ini = opcache_ini()
        if ini is None:
            self.skipTest("no OPcache in this runtime")
        if under_valgrind():
            self.skipTest(JIT_UNDER_VALGRIND)
        ini = dict(ini, **{"opcache.jit": "tracing", "opcache.jit_buffer_size": "16M"})
        probe = "<?php $s = opcache_get_status(); echo json_encode(!empty($s['jit']['on']));"
        args = [php_cli_binary(), "-n"] + [f"-d{k}={v}" for k, v in ini.items()] + ["-r", probe[6:]]
        without = subprocess.run(args, capture_output=True, text=True, env=run_env()).stdout
        with open(self.script, "a") as f:
            f.write(" $s = opcache_get_status(); echo ' ', json_encode(!empty($s['jit']['on']));")
        res = self.run_script(ini=ini, user_function_sample_timeout=60)
        self.assertIn(without, ("true", "false"))
        self.assertEqual(res.stdout, "done " + without)
        self.assertEqual(len(self.agent.of_kind(KIND_SIGNAL)), 4)

    def test_chains_with_another_extension_hooking_the_executor(self):
        # Loaded before the module, the other extension's executor is the
        # one the module passes calls on to; loaded after, it wraps the
        # module's, which then stays in its chain when the window closes.
        probe = os.path.join(os.path.dirname(module_path()), "fixtures", "chain_probe.so")
        with open(self.script, "a") as f:
            f.write(" echo ' ', chain_probe_count();")
        for order in ("before", "after"):
            with self.subTest(probe=order):
                load = dict(load_before=[probe]) if order == "before" else dict(ini=[("extension", probe)])
                counts = [self.run_script(**load, **members).stdout
                          for members in ({}, {"user_function_sample_timeout": 60})]
                self.assertEqual(counts[0], counts[1], "every call reached the other executor")
                self.assertRegex(counts[0], r"^done \d+$")
                self.assertEqual(len(self.agent.of_kind(KIND_SIGNAL)), 4)


class JitStaysOn(AgentTestCase):
    """With OPcache's tracing JIT on, the module's diagnostic requests and
    an armed block still work, and the JIT stays on."""

    JIT_ON = "$s = opcache_get_status(); echo json_encode(!empty($s['jit']['on']));"

    def setUp(self):
        super().setUp()
        ini = opcache_ini()
        if ini is None:
            self.skipTest("no OPcache in this runtime")
        if under_valgrind():
            self.skipTest(JIT_UNDER_VALGRIND)
        self.ini = dict(ini, **{"opcache.jit": "tracing", "opcache.jit_buffer_size": "16M"})
        probe = [php_cli_binary(), "-n"] + [f"-d{k}={v}" for k, v in self.ini.items()] + ["-r", self.JIT_ON]
        if subprocess.run(probe, capture_output=True, text=True, env=run_env()).stdout != "true":
            self.skipTest("this runtime has no JIT")

    def test_status_page_and_block_under_the_jit(self):
        self.agent.default(KIND_REPORT, settings(
            config_id=1, rinit_enabled=True, rasp_functions=["str_repeat"],
            rasp_eval=base64.b64encode(b"<?php if (($GLOBALS['__vsad_intercepted_fn_args'][1] ?? 0) == 3) "
                                       b"$GLOBALS['__vsad_action'] = 'block'; ?>").decode()))
        page = ("<?php function hot($n) { $t = 0; for ($i = 0; $i < $n; $i++) { $t += $i; } return $t; }\n"
                "hot(100000); echo str_repeat('a', (int) ($_GET['n'] ?? 1)); hot(10); echo ' after ';\n"
                + self.JIT_ON)
        with tempfile.TemporaryDirectory() as root:
            script = os.path.join(root, "index.php")
            with open(script, "w") as f:
                f.write(page)
            plain = php_cgi(script, ini=self.ini, query="n=2").assert_ok()
            self.assertEqual(plain.body, "aa after true")
            blocked = php_cgi(script, ini=self.ini, query="n=3").assert_ok()
            self.assertEqual(blocked.body, "", "the block stops the script before anything more runs")
            status = php_cgi(script, ini=self.ini, query="??status??",
                             env={"REQUEST_URI": "/index.php???status??"}).assert_ok()
            self.assertIn("Rotation", status.body)
            self.assertNotIn("after", status.body)

if __name__ == "__main__":
    unittest.main()
