"""Request start and end under CGI and the built-in server: request kinds,
diagnostic requests and the status page."""
import json
import os
import re
import tempfile
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fastcgi import fastcgi_request
from support.phprun import CgiFastcgiServer, module_path, non_loopback_ipv4, php_cgi, php_cli

MARKER_SCRIPT = """<?php
file_put_contents(__DIR__ . '/ran', 'yes');
echo 'SCRIPT RAN';
"""


class RequestKinds(AgentTestCase):

    def test_kind_by_method(self):
        cases = [("GET", "get"), ("POST", "post"), ("get", "other"), ("HEAD", "other"), (None, "other")]
        for method, kind in cases:
            with self.subTest(method=method):
                self.agent.clear()
                php_cgi(code="<?php echo 'ok';", method=method).assert_ok()
                self.agent.wait_messages(2, kind=KIND_REPORT)
                stats = self.stats_of("shutdown")
                counted = {k: v for k, v in stats.items() if k.startswith("total_requests_")}
                self.assertEqual(counted, {f"total_requests_{kind}": 1})


class ServerVariables(AgentTestCase):
    """The request URI and client address of events are exactly the values
    the request started with, as the script's $_SERVER shows them, however
    the module came by them (under CGI from the server's lookup unless an
    input filter changes values; under the built-in server the URI from its
    request record) and whenever it read them (at request start for the
    address table, at the first event otherwise); a script's writes to
    $_SERVER change neither."""

    SCRIPT = """<?php
$seen = [$_SERVER['REQUEST_URI'] ?? null, $_SERVER['HTTP_X_FORWARDED_FOR'] ?? $_SERVER['REMOTE_ADDR'] ?? null];
if (isset($_GET['overwrite'])) {
    $_SERVER['REQUEST_URI'] = '/elsewhere';
    $_SERVER['HTTP_X_FORWARDED_FOR'] = $_SERVER['REMOTE_ADDR'] = '192.0.2.250';
}
if (isset($_GET['putenv'])) {
    putenv('REQUEST_URI=/elsewhere');
    putenv('HTTP_X_FORWARDED_FOR=192.0.2.251');
    putenv('REMOTE_ADDR=192.0.2.251');
}
__vrmta('{}', false);
echo json_encode($seen);
"""
    URI = "/index.php?q=<b>&x=%22y%22"

    def check_event(self, seen_uri, seen_ip, host):
        (message,) = self.agent.wait_messages(1, kind=10)
        self.assertEqual(message.doc["url"], f"http://{host}" + seen_uri)
        self.assertEqual(message.doc["ip"], seen_ip)

    def test_cgi_values(self):
        cases = [
            ("plain", {}, {"HTTP_X_FORWARDED_FOR": "203.0.113.9"}, ""),
            ("no forwarded-for", {}, {"REMOTE_ADDR": "198.51.100.4"}, ""),
            ("script overwrites $_SERVER", {}, {"HTTP_X_FORWARDED_FOR": "203.0.113.9"}, "&overwrite=1"),
            # Plain CGI's request is the process environment, which putenv()
            # changes and $_SERVER keeps.
            ("script changes the environment", {}, {"HTTP_X_FORWARDED_FOR": "203.0.113.9"}, "&putenv=1"),
            ("script changes the environment, no forwarded-for", {}, {"REMOTE_ADDR": "198.51.100.4"},
             "&putenv=1"),
            ("input filter", {"filter.default": "special_chars", "display_errors": "0"},
             {"HTTP_X_FORWARDED_FOR": "<203.0.113.9>"}, ""),
        ]
        loaded = php_cli(code="<?php echo extension_loaded('filter') ? 'yes' : 'no';").stdout
        for table in (0, 1):
            for name, ini, env, query in cases:
                if ini and loaded != "yes":
                    continue
                with self.subTest(case=name, address_table=table):
                    self.agent.clear()
                    self.agent.default(KIND_REPORT, settings(config_id=1, track_ip_requests=table))
                    uri = self.URI + query
                    res = php_cgi(code=self.SCRIPT, ini=ini,
                                  env=dict(env, REQUEST_URI=uri, QUERY_STRING=uri.split("?", 1)[1],
                                           HTTP_HOST="example.org"))
                    res.assert_ok()
                    seen_uri, seen_ip = json.loads(res.body)
                    self.assertEqual(seen_uri, uri)
                    self.check_event(seen_uri, seen_ip, "example.org")

    def test_cgi_over_fastcgi_values(self):
        # php-cgi serving FastCGI looks a variable up in the request's
        # parameters and then in the process environment, which putenv()
        # changes; $_SERVER starts from both.
        cases = [
            ("plain", {"HTTP_X_FORWARDED_FOR": "203.0.113.9"}, ""),
            ("no forwarded-for", {}, ""),
            ("script changes the environment", {"HTTP_X_FORWARDED_FOR": "203.0.113.9"}, "putenv=1"),
            ("script changes the environment, no forwarded-for", {}, "putenv=1"),
        ]
        folder = tempfile.mkdtemp(prefix="velkor-fcgi-")
        script = os.path.join(folder, "index.php")
        with open(script, "w") as f:
            f.write(self.SCRIPT)
        self.agent.default(KIND_REPORT, settings(config_id=1))
        with CgiFastcgiServer(requests=len(cases)) as server:
            for name, extra, query in cases:
                with self.subTest(case=name):
                    self.agent.clear()
                    response = fastcgi_request(server.address, script, query=query, extra=extra)
                    response.assert_ok()
                    seen_uri, seen_ip = json.loads(response.body)
                    self.check_event(seen_uri, seen_ip, "localhost")

    # Nothing in it builds $_SERVER or reads the request before putenv().
    ENVIRONMENT_FORGER = """<?php
putenv('HTTP_X_FORWARDED_FOR=6.6.6.6');
putenv('REMOTE_ADDR=6.6.6.6');
putenv('REQUEST_URI=/forged');
__vrmta('{}', false);
echo 'done';
"""

    def test_environment_changed_before_anything_reads_the_request(self):
        """A script that changes the process environment first, before
        $_SERVER exists and before the module has read the client address,
        still raises events with the address and URI its request came
        with: plain CGI reads both from that environment, php-cgi over
        FastCGI falls back on it for a variable its request lacks, and the
        built-in server's $_SERVER takes variables from it."""
        uri = "/index.php?q=1"
        for table in (0, 1):
            with self.subTest(server="plain CGI", address_table=table):
                self.agent.clear()
                self.agent.default(KIND_REPORT, settings(config_id=1, track_ip_requests=table))
                res = php_cgi(code=self.ENVIRONMENT_FORGER,
                              env={"REQUEST_URI": uri, "QUERY_STRING": "q=1", "HTTP_HOST": "example.org",
                                   "REMOTE_ADDR": "198.51.100.4"})
                res.assert_ok()
                self.check_event(uri, "198.51.100.4", "example.org")
        folder = tempfile.mkdtemp(prefix="velkor-fcgi-")
        script = os.path.join(folder, "index.php")
        with open(script, "w") as f:
            f.write(self.ENVIRONMENT_FORGER)
        self.agent.clear()
        self.agent.default(KIND_REPORT, settings(config_id=1))
        with self.subTest(server="php-cgi over FastCGI"):
            with CgiFastcgiServer(requests=1) as server:
                fastcgi_request(server.address, script, uri=uri, query="q=1").assert_ok()
                self.check_event(uri, "127.0.0.1", "localhost")
        with self.subTest(server="built-in"):
            with self.serve_page(self.ENVIRONMENT_FORGER) as server:
                self.agent.clear()
                status, _, body = server.get(uri)
                self.assertEqual((status, body), (200, "done"))
                self.check_event(uri, server.host, f"{server.host}:{server.port}")

    def test_built_in_server_values(self):
        cases = [
            ("plain", {"X-Forwarded-For": "203.0.113.9"}, ""),
            ("no forwarded-for", {}, ""),
            ("script overwrites $_SERVER", {"X-Forwarded-For": "203.0.113.9"}, "&overwrite=1"),
        ]
        for table in (0, 1):
            # The agent's first answer carries the settings; the server's
            # start-up report gets it before any request.
            self.agent.clear()
            self.agent.default(KIND_REPORT, settings(config_id=1, track_ip_requests=table))
            with self.serve_page(self.SCRIPT) as server:
                for name, headers, query in cases:
                    with self.subTest(case=name, address_table=table):
                        self.agent.clear()
                        status, _, body = server.get(self.URI + query, headers=headers)
                        self.assertEqual(status, 200, body)
                        seen_uri, seen_ip = json.loads(body)
                        self.assertEqual(seen_uri, self.URI + query)
                        self.check_event(seen_uri, seen_ip, f"{server.host}:{server.port}")


class DiagnosticRequests(AgentTestCase):

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="velkor-diag-")
        self.script = os.path.join(self.dir, "index.php")
        with open(self.script, "w") as f:
            f.write(MARKER_SCRIPT)

    def run_uri(self, query, **kwargs):
        marker = os.path.join(self.dir, "ran")
        if os.path.exists(marker):
            os.unlink(marker)
        env = {"REQUEST_URI": "/index.php?" + query, "QUERY_STRING": query}
        res = php_cgi(self.script, env=env, **kwargs)
        return res, os.path.exists(marker)

    def test_triggers(self):
        cases = [
            ("??status??", "status", False),
            ("??action??", "action", False),
            ("?status??", "script", True),
            ("??status??&y", "script", True),
            ("a=1", "script", True),
        ]
        for query, answer, runs in cases:
            with self.subTest(query=query):
                res, ran = self.run_uri(query)
                self.assertEqual(ran, runs, res.describe())
                if answer == "status":
                    self.assertIn("<title>Velkor Divovuz</title>", res.body)
                elif answer == "action":
                    self.assertEqual(res.body, self.script)
                else:
                    self.assertEqual(res.body, "SCRIPT RAN")

    def test_pages_answer_only_trusted_clients_of_the_built_in_server(self):
        """The pages tell what the agent hooks and where scripts lie on
        disk: they answer the clients velkorprotect.diagnostic_clients
        trusts (loopback by default), judged by the address the server
        took the connection from and never by X-Forwarded-For. To any other
        client a trigger is an ordinary query string."""
        outside = non_loopback_ipv4()
        if outside is None:
            self.skipTest("this host has no address outside loopback to connect from")
        cases = [
            # setting, connect to, headers, pages shown
            (None, "127.0.0.1", {}, True),
            (None, "127.0.0.1", {"X-Forwarded-For": "203.0.113.7"}, True),
            (None, outside, {}, False),
            (None, outside, {"X-Forwarded-For": "127.0.0.1"}, False),
            (f"loopback, {outside}/32", outside, {}, True),
            ("198.51.100.0/24", "127.0.0.1", {}, False),
            ("off", "127.0.0.1", {}, False),
        ]
        for setting in dict.fromkeys(case[0] for case in cases):
            ini = {"velkorprotect.diagnostic_clients": setting} if setting else None
            with self.serve_page(MARKER_SCRIPT, ini=ini, host="0.0.0.0") as server:
                marker = os.path.join(self.docroot, "ran")
                for _, via, headers, shown in (c for c in cases if c[0] == setting):
                    for trigger in ("??status??", "??action??"):
                        with self.subTest(setting=setting, client=via, headers=headers, trigger=trigger):
                            if os.path.exists(marker):
                                os.unlink(marker)
                            status, _, body = server.get("/index.php?" + trigger, headers=headers, via=via)
                            self.assertEqual(status, 200, body)
                            self.assertEqual(os.path.exists(marker), not shown, body)
                            if not shown:
                                self.assertEqual(body, "SCRIPT RAN")
                            elif trigger == "??status??":
                                self.assertIn("<title>Velkor Divovuz</title>", body)
                            else:
                                self.assertEqual(body, os.path.join(self.docroot, "index.php"))

    def test_cli_never_looks_at_triggers(self):
        res = php_cli(script=self.script, env={"REQUEST_URI": "/index.php???status??",
                                                "QUERY_STRING": "??status??"}).assert_ok()
        self.assertEqual(res.stdout, "SCRIPT RAN")

    def test_status_page_rows(self):
        # The startup answer stores RASP code of 6 bytes and leaves an error
        # whose text carries agent input that must not reach the page raw.
        self.agent.on(KIND_REPORT, settings(config_id=3, eval_key="<b>xx</b>0123456789abcde"))
        res, ran = self.run_uri("??status??")
        self.assertFalse(ran)
        page = res.body
        self.assertTrue(page.startswith('<!DOCTYPE HTML PUBLIC "-//IETF//DTD HTML 2.0//EN">\n<html><head>\n'))
        self.assertTrue(page.endswith("</table>\n</body></html>\n"))
        rows = dict(re.findall(r'<tr><td class="key">([^<]+)</td><td>(.*?)</td></tr>', page, re.S))
        self.assertRegex(rows["Rotation"], r"^\d{1,2}$")
        self.assertRegex(rows["Uptime"], r"^\d+s$")
        self.assertEqual(rows["Requests"], "GET(0), POST(0)")
        self.assertEqual(rows["Rinit enabled"], "false")
        self.assertEqual(rows["Rasp code length"], "0")
        self.assertEqual(rows["Comm method"], "AUDS")
        self.assertRegex(rows["Next stats"], r"^\w{3} \w{3} +\d+ \d\d:\d\d:\d\d \d{4}\n$")
        self.assertEqual(rows["Built-in function hooked up"], "")
        self.assertEqual(rows["Last error"],
                         "Invalid eval key (expected hex chars): &lt;b&gt;xx&lt;/b&gt;0123456789abcde")
        self.assertIn(' color:#0f0">OK</td></tr>\n', page)

    def test_status_page_without_agent_and_overdue(self):
        cases = [
            ({"auds"}, settings(config_id=1, rasp_eval="PD9waHAgeCgpOyA/Pg==", stats_interval_secs=-1),
             {"Comm method": "AUDS", "Rasp code length": "6", "Last error": "none"}, "NOT OK"),
            # No one holds the UDP port: nothing is sent there.
            (set(), None, {"Comm method": "none (no trusted agent)", "Last error": "UDP peer not found"}, "OK"),
        ]
        for transports, answer, expected, final in cases:
            with self.subTest(transports=transports):
                self.agent.stop()
                self.agent = self.start_agent(*transports)
                if self.agent and answer:
                    self.agent.on(KIND_REPORT, answer)
                res, _ = self.run_uri("??status??")
                rows = dict(re.findall(r'<tr><td class="key">([^<]+)</td><td>(.*?)</td></tr>', res.body, re.S))
                for key, value in expected.items():
                    self.assertEqual(rows[key], value)
                color = "#0f0" if final == "OK" else "#f00"
                self.assertIn(f' color:{color}">{final}</td></tr>', res.body)

    def test_observers_see_every_skipped_script_end(self):
        # A tracing extension observes every code unit: the diagnostic
        # request's skipped scripts must end as scripts end, or the engine
        # later walks frames that are gone (a crash, or a hang).
        probe = os.path.join(os.path.dirname(module_path()), "fixtures", "observer_probe.so")
        prepend = os.path.join(self.dir, "prepend.php")
        with open(prepend, "w") as f:
            f.write("<?php function prepended() {} prepended();")
        cases = [("??status??", {}), ("??action??", {}), ("??status??", {"auto_prepend_file": prepend}),
                 ("??action??", {"auto_prepend_file": prepend, "auto_append_file": prepend})]
        for query, ini in cases:
            for order in ("before", "after"):
                with self.subTest(query=query, ini=ini, probe=order):
                    load = dict(load_before=[probe]) if order == "before" else {}
                    ini_items = list(ini.items()) + ([("extension", probe)] if order == "after" else [])
                    res, ran = self.run_uri(query, ini=ini_items, timeout=20, **load)
                    res.assert_ok()
                    self.assertFalse(ran)
                    counts = re.findall(r"observer_probe: begin=(\d+) end=(\d+)", res.stderr)
                    self.assertEqual(len(counts), 1, res.describe())
                    self.assertEqual(counts[0][0], counts[0][1], res.describe())

    def test_action_for_an_empty_translated_path_writes_nothing(self):
        res, ran = self.run_uri("??action??")
        self.assertFalse(ran)
        self.assertEqual(res.body, self.script)


class StatusUnderTheServer(AgentTestCase):

    def test_status_counts_requests_of_the_serving_process(self):
        with self.serve_page("<?php echo 'page';") as server:
            self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php", method="POST", body="a=1")[2], "page")
            self.assertEqual(server.get("/index.php?x")[2], "page")
            status, _, page = server.get("/index.php???status??")
            self.assertIn("<td>GET(2), POST(1)</td>", page)
            self.assertEqual(server.get("/index.php???action??")[2], os.path.join(self.docroot, "index.php"))
            self.assertEqual(server.get("/index.php")[2], "page", "the server goes on serving")


if __name__ == "__main__":
    unittest.main()
