"""Only the agent speaks for the agent. Any local user can bind the
abstract stream name while the agent is down, and the agent's answers carry
PHP code that every site runs: the module talks on the stream only to a
listener running as an allowed uid (velkorprotect.agent_uid), and takes UDP
answers only from the agent's own address."""
import json
import re
import socket
import unittest
from dataclasses import dataclass

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Action, Send
from support.phprun import php_cgi, php_cli

NOBODY = 65534
REFUSED = f"AUDS peer refused: uid {NOBODY}"
KIND_DIRECT = 10
STATUS_ROW = r'<tr><td class="key">([^<]+)</td><td>(.*?)</td></tr>'
# A UDP wait for a report or a script's message, and how much of it a
# loaded machine may appear to shorten in the module's own accounting.
UDP_WAIT_MS = 500
MARGIN_MS = 50


class StreamPeerMustRunAsAnAgentUid(AgentTestCase):
    """A fake agent whose stream socket listens as an unprivileged user,
    beside an agent on UDP."""

    agent_transports = ()

    SCRIPT = "<?php echo __vrmta('{\"n\":1}', true) ?? 'no answer';"

    CASES = [
        # name, velkorprotect.agent_uid (None: not set), the listener accepted
        ("default: root alone", None, False),
        ("root named", "0", False),
        ("the listener's uid", str(NOBODY), True),
        ("a list holding it", f"0,{NOBODY}", True),
        ("a list with spaces", f" 1000 , {NOBODY} ", True),
        ("a list without it", "0,1000", False),
        ("malformed list holding it: root alone", f"{NOBODY},nobody", False),
        ("a sign: root alone", f"+{NOBODY}", False),
        ("empty: root alone", "", False),
    ]

    def setUp(self):
        super().setUp()
        self.stream = self.start_agent("auds", auds_uid=NOBODY)
        self.udp = self.start_agent("udp")
        self.stream.default(KIND_REPORT, settings(config_id=66, send_last_error=True))
        self.stream.default(KIND_DIRECT, Send("from the stream"))
        self.udp.default(KIND_REPORT, settings(config_id=7, send_last_error=True))
        self.udp.default(KIND_DIRECT, Send("from udp"))

    def assert_refused_unused(self, conn_id):
        """The connection was closed by the module with nothing said either way."""
        conn = self.stream.wait_closed(conn_id)
        self.assertEqual(conn.closed_by, "module")
        self.assertEqual(self.stream.stream_bytes(conn_id), b"", self.stream.describe())
        self.assertEqual(self.stream.messages, [], self.stream.describe())
        self.assertEqual(self.stream.sent, [], "the refused listener was never asked anything")

    def test_only_an_allowed_uid_is_talked_to(self):
        for name, uids, accepted in self.CASES:
            with self.subTest(case=name):
                self.stream.clear()
                self.udp.clear()
                before = len(self.stream.connections)
                ini = {} if uids is None else {"velkorprotect.agent_uid": uids}
                res = php_cli(code=self.SCRIPT, ini=ini).assert_ok()
                conns = self.stream.wait_connections(before + 1)
                self.assertEqual(len(conns), before + 1, "one connection for the process")
                if accepted:
                    self.assertEqual(res.stdout, "from the stream")
                    reports = self.stream.wait_messages(2, kind=KIND_REPORT)
                    self.assertEqual([m.transport for m in reports], ["auds", "auds"])
                    shutdown = reports[1].doc
                    self.assertEqual(shutdown["config_id"], 66)
                    self.assertNotIn("last_error", shutdown)
                    self.assertNotIn("refused_agent_peers", shutdown["stats"])
                    self.assertEqual(self.udp.wait_idle(), [])
                else:
                    self.assertEqual(res.stdout, "from udp")
                    reports = self.udp.wait_messages(2, kind=KIND_REPORT)
                    self.assertEqual([m.doc["status"] for m in reports], ["startup", "shutdown"])
                    shutdown = reports[1].doc
                    self.assertEqual(shutdown["config_id"], 7, "no settings came from the refused listener")
                    self.assertEqual(shutdown.get("last_error"), REFUSED)
                    self.assertEqual(shutdown["stats"]["refused_agent_peers"], 1)
                    self.assert_refused_unused(conns[-1].id)

    def test_a_reconnection_is_checked_again(self):
        # The agent (root) serves the start; it then goes away and another
        # user binds its name before the module's next message.
        self.stream.stop()
        agent = self.start_agent("auds")
        agent.default(KIND_REPORT, settings(config_id=1, **REPORT_EVERY_REQUEST))
        self.udp.default(KIND_REPORT, settings(config_id=2, **REPORT_EVERY_REQUEST))
        with self.serve_page("<?php echo 'page';") as server:
            agent.wait_messages(1, kind=KIND_REPORT)
            self.assertEqual(server.get("/index.php")[2], "page")
            agent.wait_messages(2, kind=KIND_REPORT)
            agent.stop()
            self.stream = self.start_agent("auds", auds_uid=NOBODY)
            self.stream.default(KIND_REPORT, settings(config_id=66, **REPORT_EVERY_REQUEST))
            self.assertEqual(server.get("/index.php")[2], "page")
            self.assertEqual(server.get("/index.php")[2], "page")
            first, second = self.udp.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual([first.doc["status"], second.doc["status"]], ["running", "running"])
        self.assertEqual(first.doc["config_id"], 1, "the agent's settings are still in force")
        # A report is written before it goes out: the refusal met on the
        # way shows in the next one.
        self.assertEqual(second.doc["config_id"], 2, "UDP answers apply from then on")
        self.assertEqual(second.doc.get("last_error"), REFUSED)
        self.assertEqual(second.doc["stats"]["refused_agent_peers"], 1, "one attempt: UDP from then on")
        conn, = self.stream.wait_connections(1)
        self.assert_refused_unused(conn.id)

    def test_status_page_names_the_refused_peer(self):
        self.udp.stop()
        res = php_cgi(code="<?php echo 'SCRIPT RAN';", query="??status??")
        rows = dict(re.findall(STATUS_ROW, res.body, re.S))
        self.assertEqual(rows.get("Comm method"), "UDP", res.describe())
        self.assertEqual(rows.get("Last error"), REFUSED)
        conn, = self.stream.wait_connections(1)
        self.assert_refused_unused(conn.id)

    def test_module_information_shows_the_uids_in_force(self):
        for uids, shown in (("0, 33", "0,33"), ("33,x", "0"), (None, "0")):
            with self.subTest(agent_uid=uids):
                ini = {} if uids is None else {"velkorprotect.agent_uid": uids}
                res = php_cli(args=["--ri", "velkorprotect"], ini=ini).assert_ok()
                self.assertIn(f"Agent uids => {shown}\n", res.stdout)


@dataclass
class SendFrom(Action):
    """Sends `data` to the module from another socket, bound to `host` and
    `port` (None: the agent's port, on another address)."""
    data: str
    host: str
    port: int | None

    def run(self, ch):
        port = ch.agent.udp_port if self.port is None else self.port
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.bind((self.host, port))
            sock.sendto(self.data.encode(), ch.peer)


class UdpAnswersOnlyFromTheAgent(AgentTestCase):
    """A datagram that reaches the module's port from anywhere but the
    agent's address is no answer: the module waits its limit and gets
    none."""

    agent_transports = ("udp",)

    SCRIPT = "<?php echo json_encode(__vrmta('{\"n\":1}', true));"
    ANSWER = settings(config_id=5)

    CASES = [
        # name, how the answers come, taken
        ("from the agent", lambda data: Send(data), True),
        ("from another local port", lambda data: SendFrom(data, "127.0.0.1", 0), False),
        ("from another address, the agent's port", lambda data: SendFrom(data, "127.0.0.2", None), False),
    ]

    def test_answers_from_elsewhere_are_ignored(self):
        for name, answer, taken in self.CASES:
            with self.subTest(case=name):
                self.agent.clear()
                self.agent.on(KIND_REPORT, answer(self.ANSWER))
                self.agent.on(KIND_DIRECT, answer("direct"))
                res = php_cli(code=self.SCRIPT).assert_ok()
                reports = self.agent.wait_messages(2, kind=KIND_REPORT)
                self.agent.wait_idle()
                for a in self.agent.answers:
                    self.assertIsNone(a.error, "the datagram went out")
                    self.assertEqual(a.message.transport, "udp")
                self.assertEqual(len(self.agent.answers), 2, self.agent.describe())
                stats = reports[1].doc["stats"]
                if taken:
                    self.assertEqual(json.loads(res.stdout), "direct")
                    self.assertEqual(reports[1].doc["config_id"], 5)
                else:
                    self.assertIsNone(json.loads(res.stdout), "a script's message got no answer")
                    self.assertEqual(reports[1].doc["config_id"], 0, "no settings were taken")
                    # The startup report and the script's message each waited
                    # their whole limit.
                    self.assertGreaterEqual(stats["total_time_wait_for_agent_module_ms"], UDP_WAIT_MS - MARGIN_MS)
                    self.assertGreaterEqual(stats["total_time_wait_for_agent_rasp_direct_ms"],
                                            UDP_WAIT_MS - MARGIN_MS)


if __name__ == "__main__":
    unittest.main()
