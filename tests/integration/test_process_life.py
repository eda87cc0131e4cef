"""What happens to the agent connection over a process's life: SIGPIPE,
a connection the agent closes, and forked children."""
import threading
import time
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Close, Send
from support.phprun import php_cli

KIND_DIRECT = 10


class Sigpipe(AgentTestCase):

    def test_sigpipe_does_not_kill_php(self):
        res = php_cli(code="""<?php
            echo "before\n";
            posix_kill(getmypid(), SIGPIPE);
            echo "after\n";
        """).assert_ok()
        self.assertEqual(res.stdout, "before\nafter\n")

    def test_agent_closing_its_socket_leads_to_a_new_connection(self):
        # The agent answers the start-up report and hangs up; the next
        # report goes out on a connection of its own.
        self.agent.on(KIND_REPORT, [Send(settings(config_id=4)), Close()], settings(config_id=4))
        res = php_cli(code="<?php usleep(200000); echo 'done';").assert_ok()
        self.assertEqual(res.stdout, "done")
        self.agent.wait_messages(2, kind=KIND_REPORT)
        startup, shutdown = self.reports()
        self.assertNotEqual(startup.conn_id, shutdown.conn_id)
        self.assertEqual(shutdown.doc["config_id"], 4)
        self.assertEqual(shutdown.doc["stats"]["total_agent_requests"], 1)
        self.assert_well_formed()

    def test_agent_gone_for_good_falls_back_to_udp(self):
        # The stream agent goes away for good while the server runs: the
        # next report finds no one to reconnect to and goes by UDP, to the
        # address of the INI entries.
        udp_agent = self.start_agent("udp", udp_port=0)
        self.agent.on(KIND_REPORT, settings(config_id=4, **REPORT_EVERY_REQUEST))
        udp_agent.default(KIND_REPORT, settings(config_id=8, **REPORT_EVERY_REQUEST))
        with self.serve_page("<?php echo 'page';", ini={"velkorprotect.port": udp_agent.udp_port}) as server:
            self.agent.wait_messages(1, kind=KIND_REPORT)
            self.agent.stop()
            self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php")[2], "page")
            udp_agent.wait_messages(2, kind=KIND_REPORT)
        udp_agent.wait_messages(3, kind=KIND_REPORT)
        self.assertEqual(self.statuses(), ["startup"])
        docs = self.report_docs(udp_agent)
        self.assertEqual([d["status"] for d in docs], ["running", "running", "shutdown"])
        self.assertEqual([d["config_id"] for d in docs], [4, 8, 8])



class UdpAgentRestart(AgentTestCase):

    agent_transports = ("udp",)

    def test_requests_under_load_reach_the_restarted_agent(self):
        # The agent, on UDP alone, restarts while a server serves requests
        # one after another, each waiting for an answer: the requests never
        # fail, and once the agent holds its port again it hears from the
        # same server (which checks who holds the port before it believes
        # it again).
        self.agent.default(KIND_REPORT, settings(config_id=1))
        self.agent.default(KIND_DIRECT, Send("answered"))
        page = "<?php echo __vrmta('{\"n\":' . (int) $_GET['n'] . '}', true) ?? 'no answer';"
        bodies, stop = [], threading.Event()

        def load(server):
            n = 0
            while not stop.is_set():
                status, _, body = server.get(f"/index.php?n={n}")
                bodies.append((status, body))
                n += 1

        with self.serve_page(page) as server:
            loader = threading.Thread(target=load, args=(server,))
            loader.start()
            try:
                self.agent.wait_messages(5, kind=KIND_DIRECT)
                self.agent.stop()
                time.sleep(0.3)
                agent = self.start_agent("udp")
                agent.default(KIND_DIRECT, Send("answered"))
                agent.wait_messages(5, kind=KIND_DIRECT, timeout=10)
            finally:
                stop.set()
                loader.join()
        self.assertEqual({status for status, _ in bodies}, {200})
        self.assertEqual(bodies[-1][1], "answered")
        self.assertIn("no answer", {body for _, body in bodies}, "requests went on while the agent was away")


class SlowAgent(AgentTestCase):

    def test_messages_wait_for_an_agent_that_falls_behind(self):
        # The agent stops reading for 30 ms while the script sends far more
        # than a socket buffer holds: every message arrives whole.
        agent = self.agent

        def stall_once(message):
            agent.stall_reading(0.03)
            return settings(config_id=1)

        self.agent.clear()
        self.agent.on(KIND_REPORT, stall_once)
        res = php_cli(code="""<?php
            $pad = str_repeat('x', 20000);
            for ($i = 0; $i < 60; $i++) { __vrmta('{"n":' . $i . ',"pad":"' . $pad . '"}', false); }
            echo 'sent';
        """).assert_ok()
        self.assertEqual(res.stdout, "sent")
        direct = self.agent.wait_messages(60, kind=10, timeout=10)
        self.assertEqual([m.doc["rasp"]["n"] for m in direct], list(range(60)))
        self.assertEqual(len({m.conn_id for m in direct}), 1, "no connection was given up")
        self.assert_well_formed()


class Fork(AgentTestCase):

    def test_parent_and_child_each_get_their_own_answers(self):
        # Every answer names the connection it was sent on, so a report
        # that reaches the agent over another process's connection, or an
        # answer read by the wrong process, shows in the config_id.
        def per_connection(message):
            return settings(config_id=100 * message.conn_id + len(self.reports()),
                            **REPORT_EVERY_REQUEST)

        self.agent.default(KIND_REPORT, per_connection)
        res = php_cli(code="""<?php
            $pid = pcntl_fork();
            if ($pid === 0) { echo "child\n"; exit(0); }
            pcntl_waitpid($pid, $status);
            echo "parent\n";
        """).assert_ok()
        self.assertEqual(sorted(res.stdout.split()), ["child", "parent"])
        self.agent.wait_messages(5, kind=KIND_REPORT)
        self.agent.wait_idle()
        by_conn = {}
        for message in self.reports():
            by_conn.setdefault(message.conn_id, []).append(message)
        self.assertEqual(len(by_conn), 2, self.agent.describe())
        parent_conn, child_conn = sorted(by_conn)
        parent_pid = self.agent.connections[parent_conn].pid
        child_pid = self.agent.connections[child_conn].pid
        self.assertNotEqual(parent_pid, child_pid)
        self.assertEqual([m.doc["status"] for m in by_conn[parent_conn]], ["startup", "running", "shutdown"])
        self.assertEqual([m.doc["status"] for m in by_conn[child_conn]], ["running", "shutdown"])
        for conn, messages in by_conn.items():
            # Each report after the first carries the answer to the report
            # before it on the same connection.
            for earlier, later in zip(messages, messages[1:]):
                self.assertEqual(later.doc["config_id"] // 100, conn, self.agent.describe())
        self.assert_well_formed()


if __name__ == "__main__":
    unittest.main()
