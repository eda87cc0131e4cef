"""Shared pieces of the integration tests: a test case with a fake agent, and
readers for the module's reports."""
from __future__ import annotations

import contextlib
import json
import os
import shutil
import tempfile
import unittest
from typing import Any

from support.fakeagent import KIND_REPORT, FakeAgent, Message  # noqa: F401 (KIND_REPORT: for the tests)
from support.phprun import opcache_ini, php_server

# A settings answer that makes the module report at the end of every
# request: the interval is negative, so the next report is always due.
REPORT_EVERY_REQUEST = {"stats_interval_secs": -1, "send_last_error": True}


# The ways a script can call a function by name, as format strings over the
# function (f), its positional arguments (args) and its named arguments
# (named).
CALL_FORMS = {
    "literal": "{f}({args});",
    "qualified": "\\{f}({args});",
    "call_user_func": "call_user_func('{f}', {args});",
    "callable string": "$c = '{f}'; $c({args});",
    "spread": "{f}(...[{args}]);",
    "named": "{f}({named});",
}


def settings(**members: Any) -> str:
    """A settings document as the agent sends it."""
    return json.dumps(members)


class AgentTestCase(unittest.TestCase):
    """Each test gets a fresh agent; `agent_transports` picks what listens."""

    agent_transports = ("auds", "udp")

    def setUp(self) -> None:
        self.agent = self.start_agent(*self.agent_transports)

    def start_agent(self, *transports: str, udp_port: int = 1721, **options: Any) -> FakeAgent | None:
        """`options`: as FakeAgent takes them (the users the sockets belong
        to, the UDP host, the stream socket's name)."""
        if not transports:
            return None
        agent = FakeAgent(auds="auds" in transports, udp="udp" in transports, udp_port=udp_port,
                          **options).start()
        self.addCleanup(agent.stop)
        self.__dict__.setdefault("_agents", []).append(agent)
        return agent

    def waits_timed_out_under_load(self) -> bool:
        """Whether the module gave up waiting for answers that this test's
        agents sent at once; the runner repeats a test that failed so."""
        return any(agent.gave_up_on_prompt_answers() for agent in self.__dict__.get("_agents", []))

    def reports(self, agent: FakeAgent | None = None) -> list[Message]:
        agent = agent or self.agent
        return agent.of_kind(KIND_REPORT)

    def report_docs(self, agent: FakeAgent | None = None) -> list[dict]:
        return [m.doc for m in self.reports(agent)]

    def statuses(self, agent: FakeAgent | None = None) -> list[str]:
        return [d.get("status") for d in self.report_docs(agent)]

    def stats_of(self, status: str, agent: FakeAgent | None = None) -> dict:
        docs = [d for d in self.report_docs(agent) if d.get("status") == status]
        self.assertTrue(docs, f"no {status} report\n{(agent or self.agent).describe()}")
        return docs[-1].get("stats", {})

    def assert_well_formed(self, agent: FakeAgent | None = None) -> None:
        agent = agent or self.agent
        agent.assert_well_formed()


    @contextlib.contextmanager
    def serve_page(self, code: str, **server_options):
        """The built-in server with the module, serving `code` as
        /index.php from a scratch folder (`self.docroot`)."""
        with tempfile.TemporaryDirectory() as root:
            self.docroot = root
            with open(os.path.join(root, "index.php"), "w") as f:
                f.write(code)
            with php_server(root, **server_options) as server:
                yield server


class ScratchCase(AgentTestCase):
    """Runs with or without OPcache (`opcache`, `self.ini`), with a scratch
    folder (`self.dir`)."""

    opcache = False

    def setUp(self) -> None:
        super().setUp()
        self.ini = {}
        if self.opcache:
            self.ini = opcache_ini()
            if self.ini is None:
                self.skipTest("no OPcache in this runtime")
        self.dir = tempfile.mkdtemp(prefix="velkor-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name: str) -> str:
        return os.path.join(self.dir, name)
