"""Another extension in the same process using the system's libcjson: its
documents outlive requests and come from libcjson's default allocator, and
the module's JSON must leave them alone, whichever of the two loads first."""
import os
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.phprun import is_sanitized, module_path, php_cgi, php_cli

KIND_DIRECT = 10
SCRIPT = """<?php
echo cjson_probe_result();
__vrmta('{"probe":"coexistence"}', false);
"""
# What the fixture read from its start-up document, then its kept one.
EXPECTED = 'at start-up/3/kept {"parsed":"at the first request","count":7,"list":["a","b","c"]}'
# The engine's own allocator, as in production: with USE_ZEND_ALLOC=0
# request memory is plain malloc, and a block freed into the wrong
# allocator would go unnoticed.
ZEND_ALLOC = {"USE_ZEND_ALLOC": "1"}
# PHP's built-in server on its own, with no extension loaded, leaves
# blocks behind that LeakSanitizer reports once the engine's allocator is
# on; the sanitizer run serves with plain malloc, as the rest of the suite.
SERVER_ALLOC = {} if is_sanitized() else ZEND_ALLOC
ORDERS = ("before", "after")


class SystemCjsonUser(AgentTestCase):

    def setUp(self):
        super().setUp()
        self.probe = os.path.join(os.path.dirname(module_path()), "fixtures", "cjson_probe.so")

    def load(self, order, ini=()):
        if order == "before":
            return dict(load_before=[self.probe], ini=list(ini))
        return dict(ini=list(ini) + [("extension", self.probe)])

    def assert_clean_exit(self, res):
        self.assertNotIn("zend_mm_heap corrupted", res.stdout + res.stderr, res.describe())
        self.assertEqual(res.returncode, 0, res.describe())

    def assert_one_process_reported(self, order):
        # The start-up report's answer reaches the shutdown report, and the
        # script's message arrives whole: the module's own JSON works.
        self.agent.wait_messages(2, kind=KIND_REPORT)
        self.agent.wait_messages(1, kind=KIND_DIRECT)
        self.agent.wait_idle(0.1)
        docs = self.report_docs()
        self.assertEqual([d["status"] for d in docs], ["startup", "shutdown"], order)
        self.assertEqual(docs[1]["config_id"], 2)
        self.assertEqual([m.doc["rasp"] for m in self.agent.of_kind(KIND_DIRECT)], [{"probe": "coexistence"}])
        self.assert_well_formed()

    def test_cli(self):
        for order in ORDERS:
            with self.subTest(probe=order):
                self.agent.clear()
                self.agent.default(KIND_REPORT, settings(config_id=2))
                res = php_cli(code=SCRIPT, env=ZEND_ALLOC, **self.load(order))
                self.assert_clean_exit(res)
                self.assertEqual(res.stdout, EXPECTED)
                self.assert_one_process_reported(order)

    def test_cgi(self):
        for order in ORDERS:
            with self.subTest(probe=order):
                self.agent.clear()
                self.agent.default(KIND_REPORT, settings(config_id=2))
                res = php_cgi(code=SCRIPT, env=ZEND_ALLOC, **self.load(order))
                self.assert_clean_exit(res)
                self.assertEqual(res.body, EXPECTED)
                self.assert_one_process_reported(order)

    def test_built_in_server(self):
        # The kept document is read again by later requests, and freed at
        # shutdown after all of them.
        for order in ORDERS:
            with self.subTest(probe=order):
                self.agent.clear()
                self.agent.default(KIND_REPORT, settings(config_id=2, **REPORT_EVERY_REQUEST))
                with self.serve_page(SCRIPT, env=SERVER_ALLOC, **self.load(order)) as server:
                    for _ in range(3):
                        try:
                            body = server.get("/index.php")[2]
                        except OSError as e:
                            self.fail(f"{e!r}\n{server.stop(False).describe()}")
                        self.assertEqual(body, EXPECTED)
                res = server.stop()
                self.assert_clean_exit(res)
                self.agent.wait_messages(5, kind=KIND_REPORT)
                self.agent.wait_messages(3, kind=KIND_DIRECT)
                self.agent.wait_idle(0.1)
                self.assertEqual(self.statuses(), ["startup", "running", "running", "running", "shutdown"])
                self.assertEqual([m.doc["rasp"] for m in self.agent.of_kind(KIND_DIRECT)],
                                 [{"probe": "coexistence"}] * 3)
                self.assert_well_formed()


if __name__ == "__main__":
    unittest.main()
