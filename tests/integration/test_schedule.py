"""The periodic "running" report and the request statistics it carries."""
import time
import unittest

from support.agentcase import KIND_REPORT, AgentTestCase, settings


class PeriodicReport(AgentTestCase):

    def test_running_reports_follow_the_interval(self):
        self.agent.default(KIND_REPORT, settings(config_id=1, stats_interval_secs=1))
        with self.serve_page("<?php usleep(20000); echo 'page';") as server:
            self.agent.wait_messages(1, kind=KIND_REPORT)
            started = time.monotonic()
            sent = 0
            while time.monotonic() - started < 4.5:
                method = "POST" if sent % 3 == 2 else "GET"
                self.assertEqual(server.get("/index.php", method=method, body="a=1")[2], "page")
                sent += 1
                time.sleep(0.1)
        self.agent.wait_messages(2, kind=KIND_REPORT)
        reports = self.reports()
        running = [m for m in reports if m.doc["status"] == "running"]
        self.assertEqual([m.doc["status"] for m in reports],
                         ["startup"] + ["running"] * len(running) + ["shutdown"])
        # Due one second after it was scheduled, sent by the first request
        # to end after that: never more often than once a second, and
        # at least every two seconds while requests keep coming.
        self.assertGreaterEqual(len(running), 2, self.agent.describe())
        gaps = [b.time - a.time for a, b in zip(running, running[1:])]
        for gap in gaps:
            self.assertGreater(gap, 0.9)
            self.assertLess(gap, 3.5)
        stats = running[-1].doc["stats"]
        self.assertGreater(stats["total_requests_get"], stats["total_requests_post"])
        self.assertGreater(stats["total_requests_post"], 0)
        for kind in ("get", "post"):
            longest = stats[f"longest_request_{kind}_ms"]
            shortest = stats[f"shortest_request_{kind}_ms"]
            total = stats[f"total_request_time_{kind}_ms"]
            self.assertGreaterEqual(shortest, 20)
            self.assertLessEqual(shortest, longest)
            self.assertGreaterEqual(total, longest)
            # Each figure is cut to whole milliseconds on its own.
            self.assertLessEqual(total, stats[f"total_requests_{kind}"] * (longest + 1))
        final = reports[-1].doc["stats"]
        self.assertEqual(final["total_requests_get"] + final["total_requests_post"], sent)


if __name__ == "__main__":
    unittest.main()
