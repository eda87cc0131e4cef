"""Only the agent speaks for the agent. Any local user can bind the
abstract stream name or the UDP port while the agent is down, and the
agent's answers carry PHP code that every site runs: the module talks on the
stream only to a listener running as an allowed uid
(velkorprotect.agent_uid), sends on UDP only when the kernel's socket tables
show the port held by such a uid alone, says nothing to anyone when either
is held by someone else, and takes UDP answers only from the agent's own
address."""
import base64
import contextlib
import json
import os
import re
import socket
import subprocess
import tempfile
import time
import unittest
from dataclasses import dataclass

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Action, Send
from support.phprun import php_cgi, php_cli

NOBODY = 65534
REFUSED = f"AUDS peer refused: uid {NOBODY}"
UDP_REFUSED = f"UDP peer refused: uid {NOBODY}"
# How long a process that gave up the stream waits before trying it again.
STREAM_RETRY_S = 10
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
                    # Someone else holds the agent's name: the port is no
                    # safer, so nothing goes anywhere.
                    self.assertEqual(res.stdout, "no answer")
                    self.assertEqual(self.udp.wait_idle(), [], "no fall-back to UDP")
                    self.assert_refused_unused(conns[-1].id)

    def test_a_reconnection_is_checked_again(self):
        # The agent (root) serves the start; it then goes away and another
        # user binds its name before the module's next message. The server
        # stays silent until the agent is back and the stream is tried again.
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
            conn, = self.stream.wait_connections(1)
            self.assert_refused_unused(conn.id)
            self.assertEqual(self.udp.wait_idle(), [], "no fall-back to UDP")

            self.stream.stop()
            agent = self.start_agent("auds")
            agent.default(KIND_REPORT, settings(config_id=1, **REPORT_EVERY_REQUEST))
            time.sleep(STREAM_RETRY_S + 0.5)
            self.assertEqual(server.get("/index.php")[2], "page")
            back, = agent.wait_messages(1, kind=KIND_REPORT)
        self.assertEqual(back.doc["status"], "running")
        self.assertEqual(back.doc["config_id"], 1, "the refused listener's settings never applied")
        self.assertEqual(back.doc.get("last_error"), REFUSED)
        self.assertEqual(back.doc["stats"]["refused_agent_peers"], 1, "one attempt until the retry")
        self.assertEqual(self.udp.wait_idle(), [])

    def test_status_page_names_the_refused_peer(self):
        self.udp.stop()
        res = php_cgi(code="<?php echo 'SCRIPT RAN';", query="??status??")
        rows = dict(re.findall(STATUS_ROW, res.body, re.S))
        self.assertTrue(rows.get("Comm method", "").startswith("none"), res.describe())
        self.assertEqual(rows.get("Last error"), REFUSED)
        conn, = self.stream.wait_connections(1)
        self.assert_refused_unused(conn.id)

    def test_module_information_shows_the_uids_in_force(self):
        for uids, shown in (("0, 33", "0,33"), ("33,x", "0"), (None, "0")):
            with self.subTest(agent_uid=uids):
                ini = {} if uids is None else {"velkorprotect.agent_uid": uids}
                res = php_cli(args=["--ri", "velkorprotect"], ini=ini).assert_ok()
                self.assertIn(f"Agent uids => {shown}\n", res.stdout)


def last_error_of(ini) -> str | None:
    """The "Last error" row of a status page served with `ini`."""
    res = php_cgi(code="<?php echo 'SCRIPT RAN';", query="??status??", ini=ini)
    rows = dict(re.findall(STATUS_ROW, res.body, re.S))
    return rows.get("Last error")


class ImpostorCase(AgentTestCase):
    """Agents started per case. The answer to the start-up report is a
    settings document whose RASP code, run before every str_repeat(), writes
    a file: a peer that is believed leaves that file behind."""

    agent_transports = ()
    SCRIPT = "<?php str_repeat('a', 2); echo __vrmta('{\"n\":1}', true) ?? 'no answer';"

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="velkor-peer-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))
        self.planted = os.path.join(self.dir, "planted")
        code = f"file_put_contents({json.dumps(self.planted)}, 'ran as ' . getmyuid());"
        encoded = base64.b64encode(f"<?php {code} ?>".encode()).decode()
        self.payload = settings(config_id=66, rasp_eval=encoded, rasp_functions=["str_repeat"],
                                rinit_enabled=True, send_last_error=True)

    def serve_payload(self, agent):
        agent.default(KIND_REPORT, self.payload)
        agent.default(KIND_DIRECT, Send("from the peer"))
        return agent

    def run_script(self, ini=None):
        if os.path.exists(self.planted):
            os.unlink(self.planted)
        return php_cli(code=self.SCRIPT, ini=ini or {}).assert_ok()

    def assert_believed(self, res, agent):
        self.assertEqual(res.stdout, "from the peer")
        self.assertTrue(os.path.exists(self.planted), "the payload is real: a believed peer runs its code")
        startup, shutdown = agent.wait_messages(2, kind=KIND_REPORT)
        self.assertEqual(shutdown.doc["config_id"], 66)
        self.assertNotIn("last_error", shutdown.doc)

    def assert_silent_towards(self, res, *peers):
        self.assertEqual(res.stdout, "no answer")
        self.assertFalse(os.path.exists(self.planted), "the peer's code never ran")
        for peer in peers:
            self.assertEqual(peer.wait_idle(), [], peer.describe())
            self.assertEqual(peer.sent, [], "the peer was never asked anything")


class UdpPortMustBeHeldByAnAgentUid(ImpostorCase):
    """With nothing on the stream, UDP is used only when every socket that
    would take the datagram belongs to an allowed uid."""

    INTERFACE_ADDRESS = "10.77.0.1"

    CASES = [
        # name, address bound (None: nothing), its user (None: root),
        # velkorprotect.agent_uid, believed, last error
        ("root on the agent's address", "127.0.0.1", None, None, True, None),
        ("root on the wildcard address", "0.0.0.0", None, None, True, None),
        ("an allowed uid", "127.0.0.1", NOBODY, f"0,{NOBODY}", True, None),
        ("an impostor", "127.0.0.1", NOBODY, None, False, UDP_REFUSED),
        ("an impostor on the wildcard address", "0.0.0.0", NOBODY, None, False, UDP_REFUSED),
        ("an impostor on an interface's address", INTERFACE_ADDRESS, NOBODY, None, False, UDP_REFUSED),
        ("root on an interface's address", INTERFACE_ADDRESS, None, None, True, None),
        ("nothing bound", None, None, None, False, "UDP peer not found"),
    ]

    def setUp(self):
        super().setUp()
        subprocess.run(["ip", "addr", "add", f"{self.INTERFACE_ADDRESS}/32", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", f"{self.INTERFACE_ADDRESS}/32", "dev", "lo"])

    def test_only_an_agent_uid_on_the_port_is_believed(self):
        for name, host, uid, uids, believed, error in self.CASES:
            with self.subTest(case=name):
                ini = {} if uids is None else {"velkorprotect.agent_uid": uids}
                if host == self.INTERFACE_ADDRESS:
                    ini["velkorprotect.ip"] = host
                with contextlib.ExitStack() as stack:
                    peers = []
                    if host is not None:
                        peer = self.serve_payload(self.start_agent("udp", udp_host=host, udp_uid=uid))
                        stack.callback(peer.stop)
                        peers.append(peer)
                    res = self.run_script(ini)
                    if believed:
                        self.assert_believed(res, *peers)
                    else:
                        self.assert_silent_towards(res, *peers)
                    self.assertEqual(last_error_of(ini), error or "none")


class ImpostorOnTheNameAndThePort(ImpostorCase):

    def test_the_impostor_gets_nothing(self):
        stream = self.serve_payload(self.start_agent("auds", auds_uid=NOBODY))
        udp = self.serve_payload(self.start_agent("udp", udp_uid=NOBODY))
        res = self.run_script()
        self.assert_silent_towards(res, stream, udp)
        conn, = stream.wait_connections(1)
        self.assertEqual(stream.stream_bytes(conn.id), b"")
        self.assertEqual(last_error_of({}), REFUSED)


class RemoteAgentAddress(ImpostorCase):
    """An address of no local interface cannot be checked: datagrams go
    there only when velkorprotect.allow_unverified_remote_agent says so.
    A route sends them to the loopback device, where a packet socket (which
    sees what a device receives) catches them."""

    REMOTE = "192.0.2.1"
    PORT = 1721

    def setUp(self):
        super().setUp()
        subprocess.run(["ip", "route", "add", "192.0.2.0/24", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "route", "del", "192.0.2.0/24", "dev", "lo"])

    def datagrams_to_remote(self, ini):
        """Runs the script and returns the UDP datagrams that left for the
        remote agent's address and port."""
        eth_p_ip = 0x0800
        with socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(eth_p_ip)) as tap:
            tap.bind(("lo", 0))
            tap.setblocking(False)
            res = self.run_script(ini)
            found = []
            while True:
                try:
                    packet = tap.recv(65536)
                except BlockingIOError:
                    break
                header = (packet[0] & 0x0f) * 4
                if (packet[9] == socket.IPPROTO_UDP and socket.inet_ntoa(packet[16:20]) == self.REMOTE
                        and int.from_bytes(packet[header + 2:header + 4], "big") == self.PORT):
                    found.append(packet[header + 8:])
        self.assertFalse(os.path.exists(self.planted))
        return res, found

    def test_sent_only_when_allowed(self):
        ini = {"velkorprotect.ip": self.REMOTE}
        res, found = self.datagrams_to_remote(ini)
        self.assertEqual(found, [])
        self.assertEqual(res.stdout, "no answer")
        error = last_error_of(ini)
        self.assertTrue(error.startswith("UDP peer not verifiable"), error)
        self.assertIn("velkorprotect.allow_unverified_remote_agent", error)

        ini["velkorprotect.allow_unverified_remote_agent"] = "1"
        res, found = self.datagrams_to_remote(ini)
        kinds = sorted(int.from_bytes(d[:4], "little") for d in found)
        # The start-up report, the script's message, the shutdown report.
        self.assertEqual(kinds, [KIND_REPORT, KIND_REPORT, KIND_DIRECT], found)
        info = php_cli(args=["--ri", "velkorprotect"], ini=ini).assert_ok().stdout
        self.assertIn("Unverified remote agent => allowed\n", info)


class AgentSocketFile(ImpostorCase):
    """velkorprotect.agent_socket names a socket file (which, in a folder
    only root can write, no other user can take while the agent is down):
    the module connects there, checks the listener's uid as on the abstract
    name, and never tries the abstract name."""

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o777)
        self.path = os.path.join(self.dir, "agent.sock")
        self.ini = {"velkorprotect.agent_socket": self.path}
        # An agent on the abstract name and UDP, which must hear nothing.
        self.default_agent = self.serve_payload(self.start_agent("auds", "udp"))

    def test_the_file_is_used_and_its_listener_checked(self):
        for name, uid, believed in (("root listens", None, True), ("an impostor listens", NOBODY, False)):
            with self.subTest(case=name):
                with contextlib.ExitStack() as stack:
                    agent = self.serve_payload(self.start_agent("auds", auds_name=self.path, auds_uid=uid))
                    stack.callback(agent.stop)
                    res = self.run_script(self.ini)
                    if believed:
                        self.assert_believed(res, agent)
                        self.assertEqual({m.transport for m in agent.messages}, {"auds"})
                    else:
                        self.assert_silent_towards(res, agent)
                        self.assertEqual(last_error_of(self.ini), REFUSED)
                    self.assertEqual(self.default_agent.connections, {}, "the abstract name was never tried")
                    self.assertEqual(self.default_agent.wait_idle(), [])

    def test_module_information_and_malformed_names(self):
        for value, shown in ((self.path, self.path), ("relative/agent.sock", "@/tmp/velkor-agent.socket"),
                             (None, "@/tmp/velkor-agent.socket")):
            with self.subTest(agent_socket=value):
                ini = {} if value is None else {"velkorprotect.agent_socket": value}
                res = php_cli(args=["--ri", "velkorprotect"], ini=ini).assert_ok()
                self.assertIn(f"Agent socket => {shown}\n", res.stdout)
        # A malformed name leaves the default in force.
        self.default_agent.wait_idle()
        self.default_agent.clear()
        res = self.run_script({"velkorprotect.agent_socket": "relative/agent.sock"})
        self.assert_believed(res, self.default_agent)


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
