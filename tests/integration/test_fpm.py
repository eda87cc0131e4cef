"""The module under a real PHP-FPM: a master that loads it and forks a pool
of workers, each serving requests one after another. Requests go over
FastCGI; the fake agent sees which process sends what on which connection.

Runtimes without php-fpm skip this file."""
import os
import re
import time
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fpm import php_fpm, require_fpm
from support.worker_page import SCRIPT, ServedProcessChecks, pid_of, verdict_by_url

KIND_ACTIVATION, KIND_DEPOSIT, KIND_COMMAND, KIND_SIGNAL, KIND_DIRECT = 2, 3, 7, 8, 10
BLOCK = "Velkor Divovuz: malware detected - execution halted"
# The stream's bound on a whole answer, and how far past it a loaded test
# machine may still finish.
ANSWER_BOUND = 0.5
SLACK = 3


SETTINGS = settings(config_id=1, **REPORT_EVERY_REQUEST)
NOBODY = 65534
# How long a process waits before it looks at a refused UDP port again, and
# a margin.
UDP_RECHECK_S = 1.5


class FpmCase(ServedProcessChecks, AgentTestCase):

    def setUp(self):
        require_fpm()
        super().setUp()
        self.rounds = 0

    def serve(self, **options):
        """An FPM master whose document root holds SCRIPT as index.php."""
        fpm = php_fpm(**options).start()
        # Stopped and checked for crashed workers and sanitizer reports
        # after every test (before the agent stops, so that the workers'
        # shutdown reports find it); a test may stop it earlier itself.
        self.addCleanup(fpm.stop)
        fpm.script("index.php", SCRIPT)
        return fpm

    def request(self, fpm, **query):
        return fpm.request(query=query).assert_ok()

    def round_of(self, fpm, queries):
        """Sends every query at once, through the barrier: each runs on a
        worker of its own. Returns the responses in order."""
        self.rounds += 1
        calls = [dict(query=dict(q, round=self.rounds, of=len(queries))) for q in queries]
        responses = fpm.concurrent(calls)
        for response in responses:
            response.assert_ok()
            self.assertNotIn("barrier timed out", response.body, response.describe())
        return responses

    @staticmethod
    def url_of(response):
        return "http://localhost" + response.params["REQUEST_URI"]


class WorkersAndRequests(FpmCase):

    def test_each_worker_its_own_connection_each_request_its_own_id(self):
        # Two rounds of three requests on three workers: each worker serves
        # one request of each round. Every request writes a new file (a
        # deposit) and runs a command (a command log).
        self.agent.default(KIND_REPORT, SETTINGS)
        fpm = self.serve(workers=3)
        workers = fpm.worker_pids()
        (startup,) = self.agent.wait_messages(1, kind=KIND_REPORT)
        master_conn = self.agent.connections[startup.conn_id]
        self.assertEqual(master_conn.pid, fpm.master_pid, "the master reports at start-up")

        responses = []
        for r in range(2):
            served = self.round_of(fpm, [{"n": f"{r}-{i}", "do": "write,exec"} for i in range(3)])
            self.assertEqual({pid_of(x) for x in served}, workers, "each worker served one request")
            responses += served
        self.agent.wait_for(lambda: len(self.events(KIND_DEPOSIT)) >= 6 and len(self.events(KIND_COMMAND)) >= 6
                            and len(self.reports()) >= 7, what="two events and a report per request")
        self.agent.wait_idle(0.2)
        self.assertIsNone(master_conn.closed, "no worker closed the master's connection")
        self.assertEqual([m for m in self.agent.messages if m.conn_id == master_conn.id], [startup],
                         "nothing but the master's own report went over its connection")

        # One connection per worker, opened by the worker, for all its requests.
        by_pid = {}
        for conn in self.agent.connections.values():
            by_pid.setdefault(conn.pid, []).append(conn.id)
        self.assertEqual(set(by_pid), workers | {fpm.master_pid}, self.agent.describe())
        for pid in workers:
            self.assertEqual(len(by_pid[pid]), 1, f"worker {pid} kept one connection\n{self.agent.describe()}")
        self.assertEqual({m.transport for m in self.agent.messages}, {"auds"})
        self.assert_events_on_own_connections()
        running = [m for m in self.reports() if m.doc["status"] == "running"]
        self.assertEqual(len(running), 6)
        self.assertTrue({self.agent.connections[m.conn_id].pid for m in running} <= workers)

        # Per request: both events carry the request's id, URI and worker.
        ids = set()
        for response in responses:
            url = self.url_of(response)
            mine = [m.doc for m in self.events(KIND_DEPOSIT) + self.events(KIND_COMMAND) if m.doc.get("url") == url]
            with self.subTest(uri=response.params["REQUEST_URI"]):
                self.assertEqual(sorted(d["intercepted_function"] for d in mine), ["exec", "file_put_contents"])
                self.assertEqual({d["pid"] for d in mine}, {pid_of(response)})
                self.assertEqual({d["sapi"] for d in mine}, {"fpm-fcgi"})
                self.assertEqual(len({d["request_id"] for d in mine}), 1, mine)
                ids.add(mine[0]["request_id"])
        self.assertEqual(len(ids), 6, "every request has an id of its own")

        # A graceful stop shuts every worker's module down, and then the
        # master's: each sends its last report over its own connection.
        fpm.stop()
        shutdowns = self.agent.wait_for(
            lambda: (s := [m for m in self.reports() if m.doc["status"] == "shutdown"]) and len(s) >= 4 and s,
            what="four shutdown reports")
        by_pid = {self.agent.connections[m.conn_id].pid: m for m in shutdowns}
        self.assertEqual(set(by_pid), workers | {fpm.master_pid}, self.agent.describe())
        master_shutdown = by_pid.pop(fpm.master_pid)
        self.assertEqual(master_shutdown.conn_id, master_conn.id)
        self.assertEqual([k for k in master_shutdown.doc["stats"] if k.startswith("total_requests")], [],
                         "the master served no request and counts none")
        self.assertEqual([m.doc["stats"]["total_requests_get"] for m in by_pid.values()], [2, 2, 2])
        self.assert_well_formed()


class Verdicts(FpmCase):

    def test_block_halts_only_its_own_request(self):
        # Every command and every change of an existing file waits for a
        # verdict; the agent blocks one request of each round, while the
        # other two run at the same time on the other workers.
        self.agent.default(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1, mod_create_mutate_count=1,
                                                 **REPORT_EVERY_REQUEST))
        self.agent.default(KIND_SIGNAL, verdict_by_url)
        fpm = self.serve(workers=3)
        workers = fpm.worker_pids()
        # the watched call, whether it ran in request n
        cases = [
            ("exec", lambda n: os.path.exists(os.path.join(fpm.docroot, f"ran-{n}"))),
            ("write", lambda n: open(os.path.join(fpm.docroot, f"file-{n}")).read() == f"written by {n}"),
        ]
        for step, ran in cases:
            with self.subTest(watched=step):
                self.agent.clear()
                names = [f"{step}-{i}" for i in range(3)]
                for n in names:
                    with open(os.path.join(fpm.docroot, f"file-{n}"), "w") as f:
                        f.write("before")
                queries = [{"n": n, "do": step} for n in names]
                queries[1]["verdict"] = "block"
                responses = self.round_of(fpm, queries)
                self.assertEqual({pid_of(r) for r in responses}, workers)
                for n, response in zip(names, responses):
                    if n == names[1]:
                        self.assertEqual(response.body, f"pid={pid_of(response)}\n{BLOCK}", response.describe())
                        self.assertFalse(ran(n), "the blocked call never ran")
                    else:
                        self.assertEqual(response.body, f"pid={pid_of(response)}\n{step} done\nend\n")
                        self.assertTrue(ran(n))
                signals = self.agent.wait_messages(3, kind=KIND_SIGNAL)
                self.assertEqual(sorted(s.doc["url"] for s in signals), sorted(map(self.url_of, responses)))
                (notice,) = self.agent.wait_messages(1, kind=KIND_ACTIVATION)
                blocked = responses[1]
                self.assertEqual(notice.doc["action"], 2)
                self.assertEqual(notice.doc["context"], {"url": self.url_of(blocked)})
                self.assertEqual(notice.doc["url"], self.url_of(blocked))
                self.assertEqual(notice.doc["pid"], pid_of(blocked))
                self.agent.wait_messages(3, kind=KIND_REPORT)
                self.agent.wait_idle(0.1)
                self.assertEqual(len(self.events(KIND_ACTIVATION)), 1)
                self.assert_events_on_own_connections()

        # The worker that served a blocked request serves the next one in full.
        self.agent.clear()
        responses = self.round_of(fpm, [{"n": f"after-{i}", "do": "exec"} for i in range(3)])
        for i, response in enumerate(responses):
            self.assertEqual(response.body, f"pid={pid_of(response)}\nexec done\nend\n")
            self.assertTrue(os.path.exists(os.path.join(fpm.docroot, f"ran-after-{i}")), "the command ran")
        self.assert_well_formed()


class RecycledWorker(FpmCase):

    def test_new_worker_starts_clean(self):
        # One worker, replaced after two requests. Each request runs two
        # commands and the second one asks for a verdict (a count of 2 per
        # request); the old worker's last request is blocked.
        self.agent.default(KIND_REPORT, settings(config_id=1, mod_high_risk_count=2, **REPORT_EVERY_REQUEST))
        self.agent.default(KIND_SIGNAL, verdict_by_url)
        fpm = self.serve(workers=1, max_requests=2)
        (old,) = fpm.worker_pids()
        first = self.request(fpm, n="1", do="true,true")
        second = self.request(fpm, n="2", do="true,true", verdict="block")
        self.assertEqual([pid_of(first), pid_of(second)], [old, old])
        self.assertEqual(second.body, f"pid={old}\ntrue done\n{BLOCK}")
        (new,) = fpm.wait_workers(lambda pids: old not in pids, what="the recycled worker's successor")

        later = [self.request(fpm, n=str(n), do="true,true") for n in (3, 4)]
        for response in later:
            self.assertEqual(response.body, f"pid={new}\ntrue done\ntrue done\nend\n", "nothing halted")
        signals = self.agent.wait_messages(4, kind=KIND_SIGNAL)
        self.assertEqual([(s.doc["pid"], s.doc["current_high_risk_count"]) for s in signals],
                         [(old, 2), (old, 2), (new, 2), (new, 2)], "each request counts its own commands")
        self.assertEqual(len({s.doc["request_id"] for s in signals}), 4)

        # The old worker ended with its own shutdown report; the new one has
        # a connection of its own and counts from zero.
        # The new worker is replaced after its second request too.
        self.agent.wait_for(lambda: len([m for m in self.reports() if self.agent.connections[m.conn_id].pid == new]) >= 3,
                            what="the new worker's reports")
        self.agent.wait_idle(0.1)
        conns = {pid: [c.id for c in self.agent.connections.values() if c.pid == pid] for pid in (old, new)}
        self.assertEqual([len(conns[old]), len(conns[new])], [1, 1], self.agent.describe())
        self.assertLess(conns[old][0], conns[new][0])

        def reports_of(pid):
            return [m.doc for m in self.reports() if self.agent.connections[m.conn_id].pid == pid]

        old_reports, new_reports = reports_of(old), reports_of(new)
        self.assertEqual([(d["status"], d["stats"]["total_requests_get"]) for d in old_reports],
                         [("running", 1), ("running", 2), ("shutdown", 2)])
        self.assertEqual(old_reports[-1]["stats"]["total_activations"], 1)
        self.assertEqual([(d["status"], d["stats"]["total_requests_get"]) for d in new_reports],
                         [("running", 1), ("running", 2), ("shutdown", 2)])
        for doc in new_reports:
            self.assertNotIn("total_activations", doc["stats"], "the old worker's block stays with it")
        self.assert_events_on_own_connections()
        self.assert_well_formed()

        # The new worker's successor serves a request before the test stops
        # FPM, so that the stop never comes while a worker is starting: one
        # stopped that early once ended, under the sanitizers, with PHP's
        # own internal function table reported as leaked.
        (third,) = fpm.wait_workers(lambda pids: new not in pids, what="the new worker's successor")
        self.assertEqual(pid_of(self.request(fpm, n="5")), third)


class AgentRestart(FpmCase):

    def test_workers_carry_on_and_reach_the_new_agent(self):
        # Every request sends a message and ends with a waited report.
        self.agent.default(KIND_REPORT, SETTINGS)
        fpm = self.serve(workers=3)
        workers = fpm.worker_pids()
        self.round_of(fpm, [{"n": f"before-{i}", "do": "message"} for i in range(3)])
        self.agent.wait_for(lambda: len(self.reports()) >= 4, what="the first round's reports")
        self.agent.wait_idle(0.1)
        self.assertEqual({m.doc["pid"] for m in self.events(KIND_DIRECT)}, workers)

        # The agent goes away while two workers serve a request that waits
        # for an answer; the third worker stays idle throughout.
        self.agent.stop()
        during = self.round_of(fpm, [{"n": f"during-{i}", "do": "ask,message"} for i in range(2)])
        for response in during:
            asked = float(re.search(r"asked ([\d.]+)", response.body).group(1))
            self.assertLess(asked, ANSWER_BOUND * SLACK, "no wait past the answer bound")
            self.assertLess(response.elapsed, 2 * ANSWER_BOUND * SLACK + 2, response.describe())
            self.assertTrue(response.body.endswith("message done\nend\n"))
        busy = {pid_of(r) for r in during}
        (idle,) = workers - busy

        agent = self.start_agent("auds", "udp")
        agent.default(KIND_REPORT, SETTINGS)
        after = self.round_of(fpm, [{"n": f"after-{i}", "do": "message"} for i in range(3)])
        self.assertEqual({pid_of(r) for r in after}, workers)
        messages = agent.wait_messages(3, kind=KIND_DIRECT)
        self.assertEqual({m.doc["pid"] for m in messages}, workers, "every worker reached the new agent")
        self.assertEqual(sorted(m.doc["url"] for m in messages), sorted(map(self.url_of, after)))
        agent.wait_for(lambda: len([m for m in agent.of_kind(KIND_REPORT) if m.doc["status"] == "running"]) >= 3,
                       what="the last round's reports")
        # The worker that met no outage finds its connection gone at its
        # next message and opens one to the new agent.
        (reconnected,) = [m for m in messages if m.doc["pid"] == idle]
        self.assertEqual(reconnected.transport, "auds", agent.describe())
        self.assertEqual(agent.connections[reconnected.conn_id].pid, idle)
        self.assert_events_on_own_connections(agent)
        self.assertEqual(fpm.worker_pids(), workers, "no worker died")
        fpm.stop()
        self.assert_well_formed(agent)


class LateAgent(FpmCase):

    agent_transports = ()

    def test_workers_of_a_master_that_found_no_agent_reach_the_stream(self):
        # The master starts with no agent and turns to UDP; its workers,
        # forked from it, must still try the stream once the agent is up.
        fpm = self.serve(workers=2)
        workers = fpm.worker_pids()
        agent = self.start_agent("auds", "udp")
        agent.default(KIND_REPORT, SETTINGS)
        self.round_of(fpm, [{"n": f"late-{i}", "do": "message"} for i in range(2)])
        messages = agent.wait_messages(2, kind=KIND_DIRECT)
        self.assertEqual({m.doc["pid"] for m in messages}, workers)
        self.assertEqual([m.transport for m in messages], ["auds", "auds"], agent.describe())
        self.assert_events_on_own_connections(agent)


class ImpostorBeforeTheAgent(FpmCase):

    agent_transports = ()

    def test_workers_forked_while_an_impostor_held_the_port_reach_the_agent(self):
        # Another user holds the agent's UDP port while the master starts
        # and forks its workers: no worker says anything to it. Once the
        # agent holds the port, the same workers reach it.
        impostor = self.start_agent("udp", udp_uid=NOBODY)
        impostor.default(KIND_REPORT, SETTINGS)
        fpm = self.serve(workers=2)
        workers = fpm.worker_pids()
        held = self.round_of(fpm, [{"n": f"held-{i}", "do": "message"} for i in range(2)])
        self.assertEqual({pid_of(r) for r in held}, workers)
        self.assertEqual(impostor.wait_idle(), [], impostor.describe())
        impostor.stop()

        agent = self.start_agent("udp")
        agent.default(KIND_REPORT, SETTINGS)
        # A refused port is looked at again after a second.
        time.sleep(UDP_RECHECK_S)
        back = self.round_of(fpm, [{"n": f"back-{i}", "do": "message"} for i in range(2)])
        self.assertEqual({pid_of(r) for r in back}, workers)
        messages = agent.wait_messages(2, kind=KIND_DIRECT)
        self.assertEqual({m.doc["pid"] for m in messages}, workers, "every worker reached the agent")
        self.assertEqual({m.doc["rasp"]["n"] for m in messages}, {"back-0", "back-1"})
        self.assertEqual(fpm.worker_pids(), workers, "no worker died")
        fpm.stop()
        self.assert_well_formed(agent)


class StatusPage(FpmCase):

    def test_diagnostic_requests_of_the_serving_worker(self):
        self.agent.default(KIND_REPORT, SETTINGS)
        fpm = self.serve(workers=1)
        (worker,) = fpm.worker_pids()
        self.request(fpm, n="1")
        fpm.request(method="POST", body="a=1", query={"n": "2"}).assert_ok()
        cases = [
            ("??status??", lambda page: self.assertIn("<td>GET(1), POST(1)</td>", page)),
            ("??action??", lambda page: self.assertEqual(page, os.path.join(fpm.docroot, "index.php"))),
            # Diagnostic requests are not counted.
            ("??status??", lambda page: self.assertIn("<td>GET(1), POST(1)</td>", page)),
        ]
        for query, check in cases:
            with self.subTest(query=query):
                page = fpm.request(query=query).assert_ok().body
                self.assertNotIn("pid=", page, "the script was skipped")
                check(page)
        page = fpm.request(query="??status??").body
        rows = dict(re.findall(r'<tr><td class="key">([^<]+)</td><td>(.*?)</td></tr>', page, re.S))
        self.assertEqual(rows["Rotation"], str(worker % 100))
        self.assertEqual(rows["Comm method"], "AUDS")
        self.assertEqual(self.request(fpm, n="3").body, f"pid={worker}\nend\n", "the worker goes on serving")

    def test_pages_answer_only_trusted_clients(self):
        """By the client address the web server hands over (REMOTE_ADDR),
        never by X-Forwarded-For; to any other client a trigger is an
        ordinary query string and the script runs."""
        cases = [
            # setting, REMOTE_ADDR, X-Forwarded-For, pages shown
            (None, "127.0.0.1", None, True),
            (None, "::1", "203.0.113.7", True),
            (None, "::ffff:127.0.0.1", None, True),
            (None, "203.0.113.7", None, False),
            (None, "203.0.113.7", "127.0.0.1", False),
            (None, None, None, False),
            ("loopback 192.0.2.0/24", "192.0.2.77", None, True),
            ("loopback 192.0.2.0/24", "192.0.3.1", None, False),
            ("192.0.2.0/24", "127.0.0.1", None, False),
            ("off", "127.0.0.1", None, False),
        ]
        self.agent.default(KIND_REPORT, SETTINGS)
        for setting in dict.fromkeys(case[0] for case in cases):
            ini = {"velkorprotect.diagnostic_clients": setting} if setting else None
            fpm = self.serve(workers=1, ini=ini)
            for _, remote, forwarded, shown in (c for c in cases if c[0] == setting):
                for trigger in ("??status??", "??action??"):
                    with self.subTest(setting=setting, client=remote, forwarded=forwarded, trigger=trigger):
                        extra = {"REMOTE_ADDR": remote, "HTTP_X_FORWARDED_FOR": forwarded}
                        page = fpm.request(query=trigger, extra=extra).assert_ok().body
                        self.assertEqual("pid=" in page, not shown, page)
                        if shown and trigger == "??status??":
                            self.assertIn("<title>Velkor Divovuz</title>", page)
                        elif shown:
                            self.assertEqual(page, os.path.join(fpm.docroot, "index.php"))
            fpm.stop()


if __name__ == "__main__":
    unittest.main()
