"""The module under Apache 2.4 with the prefork MPM and Debian's mod_php, the
way many hosts serve PHP: the master process (root) starts PHP and the
module, forks children that switch to www-data and serve one request at a
time each, and on a graceful restart ends PHP and the module in the master
and starts them again there, while the old children finish their requests
and new ones take over.

- Requests: the pages' writes and commands are reported with the request's
  own id, URI and client address (loopback, the address outside loopback,
  a forwarded-for header), from requests running at once on several
  children; each child reports over a connection of its own and never on
  the master's.
- Verdicts: a block halts only the request it answers: its page is the
  block response (403, not to be kept by caches), while requests running
  at the same time on other children finish, and the child that served it
  lives on and serves later requests in full.
- Graceful restarts: 20 restarts while clients keep requesting pages that
  write and run a command. No request may be lost (every response whole
  and 200) and no process may crash; every request's events reach the
  agent; the master reports its start-up and shutdown at every restart.
  The master's resident size must not grow with the module by more than
  1 MB beyond what it grows without it over the same run: mod_php unloads
  and reloads PHP and the module in the master at every restart, so
  anything the module's start-up keeps past its shutdown is lost each
  time, and a host restarts gracefully every day (log rotation).
- Stop: SIGTERM to the master ends every Apache process within 10 s, and
  every process that ran the module (the master and each child) sends its
  shutdown report over its own connection; the master's counts no request.

Runtimes without a matching mod_php (thread-safe, sanitized or other PHP
releases) skip this file.
"""
import os
import threading
import time
import unittest
import urllib.parse

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.apache import apache_server, require_apache
from support.phprun import non_loopback_ipv4
from support.worker_page import SCRIPT, ServedProcessChecks, full_page, pid_of, verdict_by_url

KIND_ACTIVATION, KIND_DEPOSIT, KIND_COMMAND, KIND_SIGNAL = 2, 3, 7, 8
BLOCK = "Velkor Divovuz: malware detected - execution halted"
SAPI = "apache2handler"
RESTARTS = 20
# The module's own growth of the master over the restarts, beyond Apache's
# and PHP's own.
RSS_SLACK_KB = 1024

SETTINGS = settings(config_id=1, **REPORT_EVERY_REQUEST)


def page(**query):
    return "/index.php?" + urllib.parse.urlencode(query)


class ApacheCase(ServedProcessChecks, AgentTestCase):

    def setUp(self):
        require_apache()
        super().setUp()
        self.rounds = 0

    def serve(self, **options):
        """Apache with SCRIPT as index.php. Stopped and checked for crashes
        after the test (before the agent stops, so that the shutdown
        reports find it); a test may stop it earlier itself."""
        server = apache_server(**options).start()
        self.addCleanup(server.stop)
        server.script("index.php", SCRIPT)
        return server

    def round_of(self, server, requests):
        """Sends every request at once, through the barrier: each runs on a
        child of its own. `requests`: (query, keyword arguments of get()).
        Returns the responses in order, each complete (its status is the
        caller's to judge)."""
        self.rounds += 1
        calls = [dict(kwargs, path=page(**query, round=self.rounds, of=len(requests))) for query, kwargs in requests]
        responses = server.concurrent(calls)
        for response in responses:
            self.assertIsNone(response.error, response.describe())
            self.assertNotIn("barrier timed out", response.body, response.describe())
        self.assertEqual(len({pid_of(r) for r in responses}), len(requests), "each on a child of its own")
        return responses

    def shutdowns(self):
        return [m for m in self.reports() if m.doc.get("status") == "shutdown"]

    def by_connection_pid(self, messages):
        out = {}
        for message in messages:
            out.setdefault(self.agent.connections[message.conn_id].pid, []).append(message)
        return out


class Requests(ApacheCase):

    def test_events_carry_their_request_id_uri_and_client(self):
        outside = non_loopback_ipv4()
        self.assertIsNotNone(outside, "the runner gives the namespace an address outside loopback")
        self.agent.default(KIND_REPORT, SETTINGS)
        server = self.serve()
        (startup,) = self.agent.wait_messages(1, kind=KIND_REPORT)
        self.assertEqual(startup.doc["status"], "startup")
        master_conn = self.agent.connections[startup.conn_id]
        self.assertEqual(master_conn.pid, server.master_pid, "the master starts the module and reports")

        # client: where the request comes from, what it sends, the "ip" its events carry
        clients = [
            ("loopback", {}, "127.0.0.1"),
            ("outside", {"via": outside}, outside),
            ("forwarded", {"headers": {"X-Forwarded-For": "203.0.113.9"}}, "203.0.113.9"),
        ]
        served = []
        for r in range(2):
            requests = [({"n": f"{r}-{name}", "do": "write,exec"}, kwargs) for name, kwargs, _ in clients]
            responses = self.round_of(server, requests)
            for response, (_, _, ip) in zip(responses, clients):
                response.assert_ok()
                self.assertEqual(response.body, full_page(response, ["write", "exec"]))
                served.append((response, ip))
        self.agent.wait_for(lambda: len(self.events(KIND_DEPOSIT)) >= 6 and len(self.events(KIND_COMMAND)) >= 6
                            and len(self.reports()) >= 7, what="two events and a report per request")
        self.agent.wait_idle(0.2)
        children = server.child_pids()

        ids = set()
        for response, ip in served:
            mine = [m.doc for m in self.events(KIND_DEPOSIT) + self.events(KIND_COMMAND)
                    if m.doc.get("url") == response.url]
            with self.subTest(url=response.url):
                self.assertEqual(sorted(d["intercepted_function"] for d in mine), ["exec", "file_put_contents"],
                                 self.agent.describe())
                self.assertIn(pid_of(response), children)
                self.assertEqual({d["pid"] for d in mine}, {pid_of(response)})
                self.assertEqual({d["sapi"] for d in mine}, {SAPI})
                self.assertEqual({d["ip"] for d in mine}, {ip})
                self.assertEqual(len({d["request_id"] for d in mine}), 1, mine)
                ids.add(mine[0]["request_id"])
        self.assertEqual(len(ids), len(served), "every request has an id of its own")

        # The master's connection carries its start-up report alone; each
        # child that served opened one connection of its own for all its
        # requests, and ends each request with a report there.
        self.assertIsNone(master_conn.closed, "no child closed the master's connection")
        self.assertEqual([m for m in self.agent.messages if m.conn_id == master_conn.id], [startup])
        serving = {pid_of(r) for r, _ in served}
        by_pid = {}
        for conn in self.agent.connections.values():
            by_pid.setdefault(conn.pid, []).append(conn.id)
        self.assertEqual(set(by_pid), serving | {server.master_pid}, self.agent.describe())
        for pid in serving:
            self.assertEqual(len(by_pid[pid]), 1, f"child {pid} kept one connection\n{self.agent.describe()}")
        running = [m for m in self.reports() if m.doc["status"] == "running"]
        self.assertEqual(len(running), len(served))
        self.assertEqual({m.transport for m in self.agent.messages}, {"auds"})
        self.assert_events_on_own_connections()
        self.assert_well_formed()


class Verdicts(ApacheCase):

    def test_block_halts_only_its_own_request(self):
        # Every command and every change of an existing file waits for a
        # verdict; the agent blocks one request of each round, while the
        # other two run at the same time on other children.
        self.agent.default(KIND_REPORT, settings(config_id=1, mod_high_risk_count=1, mod_create_mutate_count=1))
        self.agent.default(KIND_SIGNAL, verdict_by_url)
        # Output buffered as Debian's php.ini has it: the page's first line
        # is still unsent when the block comes, so the status can change.
        server = self.serve(ini={"output_buffering": 4096})
        # the watched call, whether it ran in request n
        cases = [
            ("exec", lambda n: os.path.exists(os.path.join(server.docroot, f"ran-{n}"))),
            ("write", lambda n: open(os.path.join(server.docroot, f"file-{n}")).read() == f"written by {n}"),
        ]
        blocked_children = set()
        for step, ran in cases:
            with self.subTest(watched=step):
                self.agent.clear()
                names = [f"{step}-{i}" for i in range(3)]
                for n in names:
                    server.script(f"file-{n}", "before")
                queries = [({"n": n, "do": step}, {}) for n in names]
                queries[1][0]["verdict"] = "block"
                responses = self.round_of(server, queries)
                for n, response in zip(names, responses):
                    if n == names[1]:
                        self.assertEqual(response.status, 403, response.describe())
                        self.assertEqual(response.header("Cache-Control"), "no-store", response.describe())
                        self.assertEqual(response.body, f"pid={pid_of(response)}\n{BLOCK}", response.describe())
                        self.assertFalse(ran(n), "the blocked call never ran")
                    else:
                        response.assert_ok()
                        self.assertEqual(response.body, full_page(response, [step]), response.describe())
                        self.assertTrue(ran(n))
                signals = self.agent.wait_messages(3, kind=KIND_SIGNAL)
                self.assertEqual(sorted(s.doc["url"] for s in signals), sorted(r.url for r in responses))
                (notice,) = self.agent.wait_messages(1, kind=KIND_ACTIVATION)
                blocked = responses[1]
                self.assertEqual(notice.doc["action"], 2)
                self.assertEqual(notice.doc["context"], {"url": blocked.url})
                self.assertEqual(notice.doc["url"], blocked.url)
                self.assertEqual(notice.doc["pid"], pid_of(blocked))
                self.agent.wait_idle(0.1)
                self.assertEqual(len(self.events(KIND_ACTIVATION)), 1)
                self.assert_events_on_own_connections()
                blocked_children.add(pid_of(blocked))

        # Each child that served a blocked request lives on and serves a
        # later request in full. Which child takes a connection is the
        # kernel's choice, so requests go until each has served one.
        self.agent.clear()
        self.assertLessEqual(blocked_children, server.child_pids(), "no child ended with its blocked request")
        waiting, tries, deadline = set(blocked_children), 0, time.monotonic() + 20
        while waiting and time.monotonic() < deadline:
            tries += 1
            response = server.get(page(n=f"after-{tries}", do="exec")).assert_ok()
            self.assertEqual(response.body, full_page(response, ["exec"]), response.describe())
            self.assertTrue(os.path.exists(os.path.join(server.docroot, f"ran-after-{tries}")), "the command ran")
            waiting.discard(pid_of(response))
        self.assertEqual(waiting, set(), f"children that never served again after {tries} requests")
        self.assertEqual(self.events(KIND_ACTIVATION), [], "nothing blocked afterwards")
        self.assert_well_formed()


class GracefulRestarts(ApacheCase):

    CLIENTS = 3
    STEPS = ["write", "exec"]

    def restarts_under_load(self, module):
        """Starts Apache (with the module or without it), keeps CLIENTS
        threads requesting pages while it restarts RESTARTS times, each
        time until the new generation of children has served a page; stops
        it. Returns the responses, the master's pid and its resident size
        (kB) before the first restart and after the last."""
        server = self.serve(module=module)
        label = "with" if module else "without"
        responses, lock, stop = [], threading.Lock(), threading.Event()

        def client(t):
            i = 0
            while not stop.is_set():
                i += 1
                response = server.get(page(n=f"{label}-{t}-{i}", do=",".join(self.STEPS)))
                with lock:
                    responses.append(response)

        def served_by(pids):
            with lock:
                return any(r.status == 200 and r.body.startswith("pid=") and pid_of(r) in pids for r in responses)

        threads = [threading.Thread(target=client, args=(t,), daemon=True) for t in range(self.CLIENTS)]
        for t in threads:
            t.start()
        try:
            first = server.child_pids()
            self.wait_until(lambda: served_by(first), "the first children to serve")
            rss_before = server.master_rss_kb()
            for _ in range(RESTARTS):
                children = server.graceful()
                self.wait_until(lambda: served_by(children), f"the children {children} to serve")
            rss_after = server.master_rss_kb()
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertFalse(any(t.is_alive() for t in threads), "a client hung")
        master = server.master_pid
        server.stop()
        return responses, master, rss_before, rss_after

    def wait_until(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {what}")
            time.sleep(0.02)

    def test_no_request_lost_no_crash_no_growth(self):
        self.agent.default(KIND_REPORT, settings(config_id=1))
        growth = {}
        for module in (False, True):
            self.agent.clear()
            responses, master, before, after = self.restarts_under_load(module)
            growth[module] = after - before
            with self.subTest(module=module):
                lost = [r for r in responses if r.error or r.status != 200 or not r.body.startswith("pid=")
                        or r.body != full_page(r, self.STEPS)]
                self.assertEqual(lost, [], "\n".join(r.describe() for r in lost[:5]))
                self.assertGreater(len({pid_of(r) for r in responses}), RESTARTS, "every generation served")
            if not module:
                self.assertEqual(self.agent.messages, [], "nothing without the module")
                continue

            # Every request's write and command reached the agent, whatever
            # restart it met.
            self.agent.wait_idle(0.3)
            seen = {}
            for m in self.events(KIND_DEPOSIT) + self.events(KIND_COMMAND):
                seen.setdefault(m.doc.get("url"), []).append(m.doc["intercepted_function"])
            missing = [r.url for r in responses if sorted(seen.get(r.url, [])) != ["exec", "file_put_contents"]]
            self.assertEqual(missing, [], f"{len(missing)} of {len(responses)} requests without their two events")

            # The master ends and starts the module at every restart, each
            # time with a report over a connection of its own; each child
            # that served reports its own shutdown when it leaves.
            reports = self.by_connection_pid(self.reports())
            from_master = [m.doc["status"] for m in reports.pop(master)]
            self.assertEqual(from_master, ["startup"] + ["shutdown", "startup"] * RESTARTS + ["shutdown"])
            master_conns = {m.conn_id for m in self.reports() if self.agent.connections[m.conn_id].pid == master}
            self.assertEqual(len(master_conns), RESTARTS + 1, "a connection per start of the module")
            for pid in {pid_of(r) for r in responses}:
                self.assertEqual([m.doc["status"] for m in reports.get(pid, [])], ["shutdown"],
                                 f"child {pid}\n{self.agent.describe()}")
            self.assert_events_on_own_connections()
            self.assert_well_formed()

        print(f"\nmaster growth over {RESTARTS} graceful restarts: {growth[False]} kB without the module, "
              f"{growth[True]} kB with it")
        self.assertLessEqual(growth[True] - growth[False], RSS_SLACK_KB,
                             f"the master grew by {growth[True]} kB with the module, {growth[False]} kB without")


class Stop(ApacheCase):

    def test_sigterm_ends_every_process_and_each_reports_its_shutdown(self):
        self.agent.default(KIND_REPORT, settings(config_id=1))
        server = self.serve(servers=4)
        responses = [r.assert_ok() for r in self.round_of(server, [({"n": f"stop-{i}", "do": "exec"}, {})
                                                                    for i in range(3)])]
        self.agent.wait_messages(3, kind=KIND_COMMAND)
        # The busy round made the master start spare children: every one of
        # them must report at the stop, so the stop waits until it has
        # started them all. Only reports sent after the stop count.
        master, children = server.master_pid, server.settled_children()
        served = {pid_of(r) for r in responses}
        before_stop = len(self.agent.messages)

        server.stop()
        self.assertEqual(server.left_after_stop, set(), "processes left 10 s after SIGTERM")
        self.assertLess(server.stop_elapsed, 10)

        # The master and every child, whether or not it served, shut the
        # module down and report it, each over its own connection; the
        # children count what they served, the master nothing.
        def at_stop():
            return [m for m in self.agent.messages[before_stop:]
                    if m.kind == KIND_REPORT and m.doc.get("status") == "shutdown"]

        self.agent.wait_for(lambda: len(at_stop()) >= len(children) + 1, what="the shutdown reports")
        self.agent.wait_idle(0.2)
        shutdowns = self.by_connection_pid(at_stop())
        self.assertEqual(set(shutdowns), children | {master}, self.agent.describe())
        self.assertEqual([len(m) for m in shutdowns.values()], [1] * (len(children) + 1))
        self.assertEqual([k for k in shutdowns[master][0].doc["stats"] if k.startswith("total_requests")], [],
                         "the master served no request and counts none")
        for pid in children:
            stats = shutdowns[pid][0].doc["stats"]
            self.assertEqual(stats.get("total_requests_get", 0), 1 if pid in served else 0, f"child {pid}: {stats}")
        self.assert_events_on_own_connections()
        self.assert_well_formed()


if __name__ == "__main__":
    unittest.main()
