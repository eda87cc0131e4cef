"""The page that the server tests (PHP-FPM, Apache) serve, and what they
read off its answers.

A server's processes each serve one request at a time; the page lets a
test run requests at once on processes of their own (the barrier) and do
a watched step or several in each, and tells which process served it.
"""
import json
import re

from support.fakeagent import Send

# Each request names itself with n and runs the steps listed in `do`. With
# `round` and `of` it first waits until `of` requests of that round are all
# in their scripts: a worker (an FPM worker, an Apache child) serves one
# request at a time, so the requests of a round are then known to run at
# once, each on a worker of its own. The barrier sends nothing to the
# agent: it uses no watched function, and its folders lie outside the
# document root (folders made there are reported).
SCRIPT = r"""<?php
$dir = __DIR__;
$n = $_GET['n'] ?? '0';
if (isset($_GET['round'])) {
    $round = dirname($dir) . "/round-" . $_GET['round'];
    @mkdir($round);
    @mkdir("$round/" . getmypid());
    $until = microtime(true) + 10;
    while (count(scandir($round)) - 2 < (int) $_GET['of']) {
        if (microtime(true) > $until) { echo "barrier timed out\n"; break; }
        usleep(5000);
    }
}
echo 'pid=' . getmypid() . "\n";
foreach (array_filter(explode(',', $_GET['do'] ?? '')) as $step) {
    switch ($step) {
        case 'write': file_put_contents("$dir/file-$n", "written by $n"); break;
        case 'exec': exec('touch ' . escapeshellarg("$dir/ran-$n")); break;
        case 'true': exec('true'); break;
        case 'message': __vrmta('{"n":"' . $n . '"}', false); break;
        case 'ask':
            $t = hrtime(true);
            $answer = __vrmta('{"n":"' . $n . '"}', true);
            printf("asked %.3f\n", (hrtime(true) - $t) / 1e9);
            break;
    }
    echo "$step done\n";
}
echo "end\n";
"""


def full_page(response, steps):
    """The page of a request that ran every step in `steps`."""
    return f"pid={pid_of(response)}\n" + "".join(f"{s} done\n" for s in steps) + "end\n"


def pid_of(response):
    found = re.match(r"pid=(\d+)\n", response.body)
    if not found:
        raise AssertionError("no pid in the page\n" + response.describe())
    return int(found.group(1))


def verdict_by_url(message):
    """Blocks the calls of requests whose URI asks for it, lets the others run."""
    url = message.doc.get("url", "")
    if "verdict=block" in url:
        return Send(json.dumps({"action": 2, "context": {"url": url}}))
    return Send('{"action": 0}')


class ServedProcessChecks:
    """Checks of a test case whose server processes report to self.agent."""

    def events(self, kind, agent=None):
        return (agent or self.agent).of_kind(kind)

    def assert_events_on_own_connections(self, agent=None):
        """Every event that reached the stream came over a connection of
        the process that sent it."""
        agent = agent or self.agent
        for message in agent.messages:
            if message.transport == "auds" and isinstance(message.doc, dict) and "pid" in message.doc:
                self.assertEqual(message.doc["pid"], agent.connections[message.conn_id].pid,
                                 f"{message!r} came over another process's connection\n{agent.describe()}")
