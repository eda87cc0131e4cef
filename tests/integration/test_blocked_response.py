"""A web response that a block halted is no page to keep: status 403 (or
what velkorprotect.block_status says) and "Cache-Control: no-store", through
the built-in server, CGI and FPM; once the headers are out, they stay as
they went and the block still holds."""
import os
import shutil
import tempfile
import unittest

from support.agentcase import KIND_REPORT, AgentTestCase, settings
from support.fakeagent import Send
from support.fpm import php_fpm, require_fpm
from support.phprun import php_cgi, php_server

KIND_SIGNAL = 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"

# The application asks caches to keep its page, may write (and flush)
# some of it, and its command is blocked.
PAGE = """<?php
header('Cache-Control: public, max-age=3600');
if (isset($_GET['echo'])) { echo 'before '; }
if (isset($_GET['flush'])) { flush(); }
exec('true');
echo 'after';
"""

# case, INI, query, status, Cache-Control, what the page shows before the
# block message
CASES = [
    ("before any output", {}, "", 403, "no-store", ""),
    ("status left as it was", {"velkorprotect.block_status": "0"}, "", 200, "no-store", ""),
    ("another status", {"velkorprotect.block_status": "503"}, "", 503, "no-store", ""),
    ("a malformed status keeps the default", {"velkorprotect.block_status": "42"}, "", 403, "no-store", ""),
    ("output still buffered", {"output_buffering": "4096"}, "echo=1", 403, "no-store", "before "),
    ("after the headers went out", {}, "echo=1&flush=1", 200, "public, max-age=3600", "before "),
]


def header(headers, name):
    for key, value in headers.items():
        if key.lower() == name.lower():
            return value
    return None


class BlockedResponses(AgentTestCase):

    agent_transports = ("auds",)

    def setUp(self):
        super().setUp()
        self.docroot = tempfile.mkdtemp(prefix="velkor-")
        self.addCleanup(shutil.rmtree, self.docroot, True)
        with open(os.path.join(self.docroot, "index.php"), "w") as f:
            f.write(PAGE)
        self.agent.default(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1))
        self.agent.default(KIND_SIGNAL, Send('{"action": 2}'))

    def check(self, status, headers, body, expected_status, cache_control, shown):
        self.assertEqual(status, expected_status)
        self.assertEqual(header(headers, "Cache-Control"), cache_control)
        self.assertEqual(body, shown + BLOCK, "the block message ends the page")

    def test_built_in_server(self):
        for case, ini, query, *expected in CASES:
            with self.subTest(case=case):
                with php_server(self.docroot, ini=ini) as server:
                    status, headers, body = server.get("/index.php" + ("?" + query if query else ""))
                self.check(status, headers, body, *expected)

    def test_cgi(self):
        for case, ini, query, *expected in CASES:
            with self.subTest(case=case):
                res = php_cgi(os.path.join(self.docroot, "index.php"), query=query, ini=ini).assert_ok()
                status_line = res.header("Status")
                status = int(status_line.split()[0]) if status_line else 200
                self.check(status, dict(res.headers), res.body, *expected)

    def test_fpm(self):
        require_fpm()
        for case, ini, query, *expected in CASES:
            with self.subTest(case=case):
                with php_fpm(workers=1, ini=ini, docroot=self.docroot) as fpm:
                    response = fpm.request(query=query)
                self.assertTrue(response.complete, response.error)
                self.check(response.status or 200, response.headers, response.body, *expected)


if __name__ == "__main__":
    unittest.main()
