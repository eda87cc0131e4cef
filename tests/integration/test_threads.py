"""A threaded server: every interpreter thread starts like the process does
(its own start-up report, settings, agent code, hooks and connection),
reports and events name their thread, answers reach the thread that asked,
a block stops only its own request, and threads that end and start leave
nothing behind. Runs on the threaded test host, which serves requests on
several threads of one process."""
import base64
import collections
import gc
import sys
import unittest
import urllib.parse

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings
from support.fakeagent import Send
from support.phprun import host_requests, threaded_host

KIND_SIGNAL, KIND_RASP = 8, 9
BLOCK = "Velkor Divovuz: malware detected - execution halted"
LIMITS = dict(max_bytes_in_json=51200, max_string_len_in_json=128, max_filepath_len_in_json=4096)

# Each request first calls a function the agent's code inspects, then one
# whose call the agent decides on by waited signal.
PAGE = """<?php
$t = $_GET['t']; $r = $_GET['r'];
echo "start:";
str_rot13("$t-$r");
bin2hex("$t-$r");
echo "done";
"""

# The agent's code blocks every 50th request, counted from 13; the agent
# itself blocks every 50th, counted from 7.
RASP_CODE = """<?php
$probe = $GLOBALS['__vsad_intercepted_fn_args'][0] ?? '';
if ($probe !== '' && explode('-', $probe)[1] % 50 == 13) {
    $GLOBALS['__vsad_action'] = 'block';
    $GLOBALS['__vsad_rasp'] = '{"by":"code"}';
}
?>"""
# An answer later than this may have missed the module's wait; that
# request then runs on without a verdict.
IN_TIME = 0.09


def guarded_settings(**members):
    return settings(config_id=2, rasp_eval=base64.b64encode(RASP_CODE.encode()).decode(),
                    rasp_functions=["str_rot13"], rinit_enabled=True,
                    functions_to_watch=[{"name": "bin2hex", "generate_signal": True,
                                         "wait_for_response": True}],
                    **LIMITS, **members)


def request_of(doc):
    """(thread, request) from an event's URL."""
    query = urllib.parse.parse_qs(urllib.parse.urlsplit(doc["url"]).query)
    return int(query["t"][0]), int(query["r"][0])


def verdict_for(message):
    """Blocks by the request the signal came from: an answer read by any
    other request blocks the wrong one."""
    _, request = request_of(message.doc)
    return Send('{"action": 2}' if request % 50 == 7 else '{"action": 0}')


def expected_page(request):
    """The agent's block writes its message; a block by the agent's code
    writes none."""
    return {7: "start:" + BLOCK, 13: "start:"}.get(request % 50, "start:done")


class ThreadCase(AgentTestCase):

    agent_transports = ("auds",)

    def serve(self, threads, requests, waves=1, **kwargs):
        # The thread that starts the module gets no settings: whatever a
        # request thread has, it got from its own start-up report.
        self.agent.on(KIND_REPORT, Send("{}"))
        self.agent.default(KIND_REPORT, guarded_settings())
        self.agent.default(KIND_SIGNAL, verdict_for)
        # The fake agent runs in this process, and keeps every message: the
        # collector's full passes grow with them and come at the same
        # message counts in every run. A pass that holds up the reading of
        # a signal makes its answer late for the module while the agent,
        # which times an answer from the moment it read the message, takes
        # it for an answer in time. No collection while the host runs.
        gc.disable()
        try:
            res = threaded_host(PAGE, threads=threads, requests=requests, waves=waves, **kwargs)
        finally:
            gc.enable()
        res.assert_ok()
        self.agent.wait_idle(0.2, timeout=30)
        return res

    def startup_reports(self):
        return [m for m in self.reports() if m.doc.get("status") == "startup"]

    def late_answers(self):
        """Requests whose verdict the agent sent too late to be waited for."""
        return {request_of(m.doc) for m in self.agent.of_kind(KIND_SIGNAL)
                if not m.answer or not m.answer.finished or m.answer.finished - m.time > IN_TIME}

    def check_pages(self, res, threads, requests):
        pages = host_requests(res)
        self.assertEqual(len(pages), threads * requests, res.describe())
        late = self.late_answers()
        wrong = {key: page for key, page in pages.items() if page != expected_page(key[1])
                 and not (key in late and page == "start:done")}
        self.assertEqual(wrong, {}, "requests stopped or not stopped by mistake")
        if late:
            print(f"{len(late)} verdicts came too late to be waited for", file=sys.stderr)

    def check_thread_identity(self, threads):
        """Every thread sends its own start-up report; every event names its
        thread, consistently; a connection only ever carries the messages
        of one thread (a thread may open a new one after a failed
        exchange, never use another's)."""
        reports = self.startup_reports()
        main, started = reports[0], reports[1:]
        self.assertEqual(len(started), threads, "one start-up report per request thread")
        tids = {m.doc["tid"] for m in started}
        self.assertEqual(len(tids), threads, "distinct thread ids")
        self.assertNotIn(main.doc["tid"], tids)

        tids_on = collections.defaultdict(set)
        for message in self.agent.messages:
            if isinstance(message.doc, dict) and "tid" in message.doc:
                tids_on[message.conn_id].add(message.doc["tid"])
        shared = {conn: found for conn, found in tids_on.items() if len(found) > 1}
        self.assertEqual(shared, {}, "connections used by more than one thread")

        tid_of_thread = {}
        events = self.agent.of_kind(KIND_SIGNAL) + self.agent.of_kind(KIND_RASP)
        for message in events:
            thread, _ = request_of(message.doc)
            tid = message.doc["tid"]
            self.assertIn(tid, tids, "an event of a thread that sent no start-up report")
            self.assertEqual(tid_of_thread.setdefault(thread, tid), tid, f"thread {thread} changed tid")
        self.assertEqual(len(tid_of_thread), threads)
        return events

    def check_events(self, events, threads, requests):
        by_kind = collections.Counter(m.kind for m in events)
        per_thread = sum(1 for r in range(requests) if r % 50 != 13)
        self.assertEqual(by_kind[KIND_SIGNAL], threads * per_thread, "a signal from every bin2hex call")
        blocked_by_code = sum(1 for r in range(requests) if r % 50 == 13)
        self.assertEqual(by_kind[KIND_RASP], threads * blocked_by_code, "an activation from every block by code")
        ids = collections.defaultdict(set)
        for message in events:
            ids[request_of(message.doc)].add(message.doc["request_id"])
        self.assertTrue(all(len(found) == 1 for found in ids.values()), "one request id per request")
        self.assertEqual(len({next(iter(found)) for found in ids.values()}), len(ids), "request ids repeat")


class ManyThreads(ThreadCase):

    def test_every_thread_protected_under_load(self):
        threads, requests = 8, 2000
        res = self.serve(threads, requests, quiet=False, timeout=600)
        self.check_pages(res, threads, requests)
        events = self.check_thread_identity(threads)
        self.check_events(events, threads, requests)
        self.assertIn(f"served {threads * requests} requests, 0 failed", res.stdout)
        self.assert_well_formed()

    def test_threads_that_end_and_start(self):
        threads, requests, waves = 3, 60, 4
        res = self.serve(threads, requests, waves=waves)
        self.check_pages(res, threads * waves, requests)
        events = self.check_thread_identity(threads * waves)
        self.check_events(events, threads * waves, requests)


class ThreadReports(ThreadCase):

    def test_periodic_reports_count_their_own_thread(self):
        self.agent.on(KIND_REPORT, Send("{}"))
        self.agent.default(KIND_REPORT, settings(config_id=3, **REPORT_EVERY_REQUEST))
        threads, requests = 3, 4
        threaded_host("<?php echo 'ok';", threads=threads, requests=requests).assert_ok()
        self.agent.wait_idle(0.2)
        running = collections.defaultdict(list)
        for doc in self.report_docs():
            if doc["status"] == "running":
                running[doc["tid"]].append(doc["stats"].get("total_requests_get"))
        self.assertEqual(len(running), threads)
        for tid, counts in running.items():
            self.assertEqual(counts, list(range(1, requests + 1)), f"thread {tid}")

    def test_status_page_on_every_thread(self):
        self.agent.default(KIND_REPORT, Send("{}"))
        res = threaded_host("<?php echo 'script ran';", threads=2, requests=2,
                            uri="/index.php???status??")
        res.assert_ok()
        pages = host_requests(res)
        self.assertEqual(len(pages), 4)
        for key, page in pages.items():
            self.assertNotIn("script ran", page, key)
            self.assertIn("Comm method</td><td>AUDS", page, key)


if __name__ == "__main__":
    unittest.main()
