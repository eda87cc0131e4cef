"""The common fields of events and the bounded call stack, seen through
__vrmta messages."""
import json
import os
import re
import tempfile
import unittest

from support.agentcase import KIND_REPORT, AgentTestCase, settings
from support.phprun import php_cgi, php_cli

KIND_DIRECT = 10
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
SEND = "<?php __vrmta('{}', false);"


class CommonFieldsOverCgi(AgentTestCase):

    def event(self, **kwargs):
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1))
        res = php_cgi(kwargs.pop("code", SEND), **kwargs)
        self.assertEqual(res.returncode, 0, res.describe())
        self.agent.wait_messages(1, kind=KIND_DIRECT)
        return self.agent.of_kind(KIND_DIRECT)[0].doc

    def test_url_by_scheme_rules(self):
        cases = [
            ({"REQUEST_SCHEME": "ftp", "SERVER_PORT": "443", "HTTPS": "on"}, "ftp://example.test/a.php?q=1"),
            ({"SERVER_PORT": "443"}, "https://example.test/a.php?q=1"),
            ({"SERVER_PORT": "8443", "HTTPS": "on"}, "http://example.test/a.php?q=1"),
            ({"SERVER_PORT": None, "HTTPS": "on"}, "https://example.test/a.php?q=1"),
            ({"SERVER_PORT": None, "HTTPS": "off"}, "http://example.test/a.php?q=1"),
            ({"SERVER_PORT": None}, "http://example.test/a.php?q=1"),
            ({"HTTP_HOST": None}, None),
            # Without REQUEST_URI the server's own idea of the URI is used.
            ({"REQUEST_URI": None}, "http://example.test/test.php"),
        ]
        for env, url in cases:
            with self.subTest(env=env):
                base = {"HTTP_HOST": "example.test", "REQUEST_URI": "/a.php?q=1"}
                base.update(env)
                doc = self.event(env=base)
                self.assertEqual(doc.get("url"), url)

    def test_client_address_and_browser_fields(self):
        cases = [
            ({"HTTP_X_FORWARDED_FOR": "203.0.113.5, 198.51.100.7", "REMOTE_ADDR": "192.0.2.1"},
             "203.0.113.5, 198.51.100.7"),
            ({"REMOTE_ADDR": "192.0.2.1"}, "192.0.2.1"),
            ({"REMOTE_ADDR": None}, None),
        ]
        for env, ip in cases:
            with self.subTest(env=env):
                env = dict(env, HTTP_USER_AGENT="agent/1.0", HTTP_REFERER="http://ref.test/")
                doc = self.event(env=env)
                self.assertEqual(doc.get("ip"), ip)
                self.assertEqual(doc["user_agent"], "agent/1.0")
                self.assertEqual(doc["referrer"], "http://ref.test/")
                self.assertEqual(doc["sapi"], "cgi-fcgi")
                self.assertEqual(list(doc)[:2], ["user_agent", "referrer"])
                self.assertEqual(list(doc)[-3:] if ip else list(doc)[-2:],
                                 ["url", "ip", "rasp"] if ip else ["url", "rasp"])

    def test_request_ids_differ_between_requests(self):
        first = self.event()["request_id"]
        second = self.event()["request_id"]
        self.assertRegex(first, UUID)
        self.assertRegex(second, UUID)
        self.assertNotEqual(first, second)

    def test_runtime_is_in_milliseconds(self):
        doc = self.event(code="<?php usleep(300000); __vrmta('{}', false);")
        self.assertGreaterEqual(doc["runtime_sec"], 300)
        self.assertLess(doc["runtime_sec"], 20000)
        self.assertLessEqual(abs(doc["request_start_time"] / 1000 - doc["time"]), 2)

    def test_included_files_within_their_budget(self):
        with tempfile.TemporaryDirectory() as tmp:
            paths = [os.path.join(tmp, name) for name in ("main.php", "one.php", "two.php")]
            with open(paths[1], "w") as f:
                f.write("<?php")
            with open(paths[2], "w") as f:
                f.write("<?php")
            with open(paths[0], "w") as f:
                f.write(f"<?php include '{paths[1]}'; include '{paths[2]}'; __vrmta('{{}}', false);")
            cost = [len(p) + 3 for p in paths]
            cases = [
                (sum(cost), paths),
                (sum(cost) - 1, paths[:2]),
                (cost[0], paths[:1]),
                (cost[0] - 1, None),
                (0, None),
            ]
            for limit, expected in cases:
                with self.subTest(limit=limit):
                    self.agent.clear()
                    self.agent.on(KIND_REPORT, settings(config_id=1, send_included_files_auds=True,
                                                        max_included_file_str_len=limit))
                    php_cgi(script=paths[0]).assert_ok()
                    self.agent.wait_messages(1, kind=KIND_DIRECT)
                    doc = self.agent.of_kind(KIND_DIRECT)[0].doc
                    self.assertEqual(doc.get("included_files"), expected)
                    if expected:
                        self.assertEqual(list(doc)[0], "included_files")


class RequestIdsUnderTheServer(AgentTestCase):

    def test_each_request_gets_its_own_id(self):
        with self.serve_page(SEND) as server:
            for _ in range(3):
                server.get("/index.php")
            self.agent.wait_messages(3, kind=KIND_DIRECT)
        ids = [m.doc["request_id"] for m in self.agent.of_kind(KIND_DIRECT)]
        self.assertEqual(len(set(ids)), 3)
        for doc in (m.doc for m in self.agent.of_kind(KIND_DIRECT)):
            self.assertEqual(doc["sapi"], "cli-server")
            self.assertTrue(doc["url"].startswith("http://127.0.0.1:"))
            self.assertEqual(doc["ip"], "127.0.0.1")


BACKTRACE_SCRIPT = r"""<?php
class VKRSecRASPModules { static function run($m) { return relay($m); } }
function relay($m) { return __vrmta($m, false); }
function values($a) { return VKRSecRASPModules::run('{}'); }
function nest($n) { return $n ? nest($n - 1) : values(0); }
"""


def frames_of(doc):
    return doc["backtrace"]


class Backtraces(AgentTestCase):

    def trace(self, body, **limits):
        self.agent.clear()
        if limits:
            self.agent.on(KIND_REPORT, settings(config_id=1, **limits))
        php_cli(code=BACKTRACE_SCRIPT + body).assert_ok()
        self.agent.wait_messages(1, kind=KIND_DIRECT)
        return frames_of(self.agent.of_kind(KIND_DIRECT)[0].doc)

    def args_of(self, frames, function):
        return next(f for f in frames if f.get("function") == function)["args"]

    def test_limits_still_zero_give_an_empty_backtrace(self):
        self.assertEqual(self.trace("values(1);"), [])

    def test_frames_members_and_hidden_rasp_frames(self):
        frames = self.trace("values(1);", max_string_len_in_json=128, max_bytes_in_json=51200,
                            max_filepath_len_in_json=4096)
        self.assertEqual([f["function"] for f in frames], ["__vrmta", "relay", "values"])
        for frame in frames:
            self.assertNotIn("object", frame)
            self.assertNotIn("type", frame)
            self.assertNotEqual(frame.get("class"), "VKRSecRASPModules")
        self.assertEqual(list(frames[1]), ["file", "line", "function", "args"])

    def test_at_most_five_frames(self):
        frames = self.trace("nest(8);", max_bytes_in_json=51200)
        self.assertEqual([f["function"] for f in frames], ["__vrmta", "relay", "values", "nest", "nest"])

    def test_values_as_json(self):
        body = r"""
            $f = fopen('php://memory', 'r');
            $arr = [1]; $ref = &$arr[0];
            values([null, true, false, -42, 1.5, 'str', new stdClass, $f, $arr,
                    ['a' => 1, 5 => 2], [0 => 1, 'b' => 2], [], ['k' => [[]]]]);
        """
        args = self.args_of(self.trace(body, max_bytes_in_json=51200, max_string_len_in_json=128), "values")
        self.assertEqual(args, [[None, True, False, -42, "1.500000", "str", "(object)", "(resource)",
                                 ["(reference)"], {"a": 1, "no_2_key": 2}, [1, 2], {"k": []}]])

    def test_secrets_never_leave_the_process(self):
        body = r"""
            function login($user_login, $user_pass, #[\SensitiveParameter] $key, ...$tokens) { return values([
                'user_login' => $user_login, 'user_pass' => $user_pass, 'nested' => ['API_KEY' => 'k-hunter2'],
                'post_author' => 7]); }
            class Account { function connect($password, $host) { return login('admin', 'hunter2', 'hunter2-key',
                'hunter2-token'); } }
            (new Account)->connect('hunter2-db', 'db.local');
        """
        self.agent.clear()
        self.agent.on(KIND_REPORT, settings(config_id=1, max_bytes_in_json=51200, max_string_len_in_json=128))
        php_cli(code=BACKTRACE_SCRIPT + body).assert_ok()
        (message,) = self.agent.wait_messages(1, kind=KIND_DIRECT)
        self.assertNotIn(b"hunter2", message.raw, "no secret value in the bytes sent")
        frames = frames_of(message.doc)
        self.assertEqual(self.args_of(frames, "values"),
                         [{"user_login": "admin", "user_pass": "(secret)", "nested": {"API_KEY": "(secret)"},
                           "post_author": 7}])
        self.assertEqual(self.args_of(frames, "login"), ["admin", "(secret)", "(secret)", "(secret)"])
        self.assertEqual(self.args_of(frames, "connect"), ["(secret)", "db.local"])

    def test_string_shortening(self):
        # Elements of a list have no names and are all shortened; members of
        # an object keep their names and are not.
        body = r"""values(['abcdefg', 'abcd', 'abcde', 'key' => 'longer than four'],
                          ['key' => 'longer than four', 0 => 'abcdefg']);"""
        frames = self.trace(body, max_string_len_in_json=4, max_bytes_in_json=51200,
                            max_filepath_len_in_json=5)
        self.assertEqual(self.args_of(frames, "values"),
                         [["abcd...(3 more)", "abcd", "abcd...(1 more)", "long...(12 more)"],
                          {"key": "longer than four", "no_2_key": "abcdefg"}])
        file = frames[1]["file"]
        self.assertRegex(file, r"^/tmp/\.\.\.\(\d+ more\)$")
        self.assertEqual(self.args_of(frames, "__vrmta"), ["{}", False])

    def test_depth_cut(self):
        body = "values([[[[[[[[[[1]]]]]]]]]]);"
        args = self.args_of(self.trace(body, max_bytes_in_json=51200), "values")
        text = json.dumps(args, separators=(",", ":"))
        self.assertEqual(text, "[" * 9 + "]" * 9)

    def test_byte_budget_stops_arrays_and_frames(self):
        # Each list element costs 16 against the budget, so the list stops at
        # the element that reaches 400; the frame holding it spends the rest
        # of the budget and the frame around it is left out.
        body = "function outer() { values(array_fill(0, 50, 'xxxxxxxxxx')); } outer();"
        frames = self.trace(body, max_bytes_in_json=400, max_string_len_in_json=128)
        self.assertEqual([f["function"] for f in frames], ["__vrmta", "relay", "values"])
        self.assertEqual(len(self.args_of(frames, "values")[0]), 25)


if __name__ == "__main__":
    unittest.main()
