"""Client addresses recorded at request start and reported in the module
report, under the built-in server (one process, many requests)."""
import signal
import time
import unittest

from support.agentcase import KIND_REPORT, REPORT_EVERY_REQUEST, AgentTestCase, settings


class IpTracking(AgentTestCase):

    def serve(self, addresses, answers, ini=None):
        """One request per address (sent as X-Forwarded-For), then shutdown."""
        self.agent.on(KIND_REPORT, *answers)
        with self.serve_page("<?php echo 'page';", ini=ini) as server:
            for address in addresses:
                self.assertEqual(server.get("/index.php", headers={"X-Forwarded-For": address})[2], "page")
        self.agent.wait_messages(2, kind=KIND_REPORT)
        return self.report_docs()

    def test_buckets_and_dump_order(self):
        docs = self.serve(["1.2.3.4", "127.0.0.1", "::1", "2001:db8::1", "not an address", "1.2.3.4",
                           "also not one"],
                          [settings(config_id=1, track_ip_requests=True)])
        stats = docs[-1]["stats"]
        listed = [entry["ip"] for entry in stats["ip_hash_table"]]
        # Bucket 0 (unparseable texts share key 0; the first text stays),
        # 343, 576 (newest first), 985.
        self.assertEqual(listed, ["not an address", "127.0.0.1", "2001:db8::1", "::1", "1.2.3.4"])
        self.assertEqual(stats["total_ip_entries"], 5)
        self.assertNotIn("dropped_ip_entries", stats)
        keys = list(stats)
        self.assertEqual(keys[-2:], ["ip_hash_table", "total_ip_entries"])
        for entry in stats["ip_hash_table"]:
            self.assertEqual(list(entry), ["ip", "timestamp", "action"])
            self.assertEqual(entry["action"], 0)
            self.assertLessEqual(abs(entry["timestamp"] - time.time()), 60)

    def test_limit_drops_new_addresses_and_bounds_the_dump(self):
        # Key 1 and 2 land in buckets 1 and 2; the limit of 2 entries also
        # limits the dump to buckets 0 and 1.
        docs = self.serve(["junk", "1.0.0.0", "2.0.0.0", "junk again", "1.0.0.0"],
                          [settings(config_id=1, track_ip_requests=True, track_ip_requests_limit=2)])
        stats = docs[-1]["stats"]
        self.assertEqual([e["ip"] for e in stats["ip_hash_table"]], ["junk", "1.0.0.0"])
        self.assertEqual(stats["total_ip_entries"], 2)
        self.assertEqual(stats["dropped_ip_entries"], 1)

    def test_limit_zero_and_tracking_off_report_nothing(self):
        for extra in ({"track_ip_requests_limit": 0}, {"track_ip_requests": False}):
            with self.subTest(settings=extra):
                self.agent.clear()
                members = {"config_id": 1, "track_ip_requests": True}
                members.update(extra)
                stats = self.serve(["1.2.3.4"], [settings(**members)])[-1]["stats"]
                for key in ("ip_hash_table", "total_ip_entries", "dropped_ip_entries"):
                    self.assertNotIn(key, stats)

    def test_running_reports_carry_the_table_and_a_resize_empties_it(self):
        track = dict(track_ip_requests=True, **REPORT_EVERY_REQUEST)
        docs = self.serve(["1.2.3.4", "5.6.7.8", "9.9.9.9"],
                          [settings(config_id=1, **track),
                           settings(config_id=2, **track),
                           settings(config_id=3, track_ip_requests_hash_limit=500, **track),
                           settings(config_id=4, track_ip_requests_hash_limit=500, **track)])
        running = [d for d in docs if d["status"] == "running"]
        self.assertEqual([[e["ip"] for e in d["stats"].get("ip_hash_table", [])] for d in running],
                         [["1.2.3.4"], ["5.6.7.8", "1.2.3.4"], ["9.9.9.9"]])
        self.assertEqual(running[-1]["stats"]["total_ip_entries"], 1)

    def test_huge_bucket_count_is_held_to_its_cap(self):
        # 2^31 buckets would be 16 GB of bucket heads, walked again at every
        # resize and at shutdown. The table gets the cap instead, still
        # records addresses, and the server ends on its own when asked. (The
        # entry limit also bounds the buckets listed, so it is at its cap
        # too.)
        self.agent.on(KIND_REPORT, settings(config_id=1, track_ip_requests=True, send_last_error=True,
                                            track_ip_requests_hash_limit=2147483648,
                                            track_ip_requests_limit=100000))
        with self.serve_page("<?php echo 'page';") as server:
            for address in ("1.2.3.4", "5.6.7.8"):
                self.assertEqual(server.get("/index.php", headers={"X-Forwarded-For": address})[2], "page")
            ended = server.stop()
        self.assertNotEqual(ended.returncode, -signal.SIGKILL, "the server had to be killed")
        self.agent.wait_messages(2, kind=KIND_REPORT)
        shutdown = self.report_docs()[-1]
        self.assertEqual(shutdown["status"], "shutdown")
        self.assertEqual(shutdown["last_error"], "Setting track_ip_requests_hash_limit 2147483648 held to 65536")
        stats = shutdown["stats"]
        self.assertEqual(sorted(e["ip"] for e in stats["ip_hash_table"]), ["1.2.3.4", "5.6.7.8"])
        self.assertEqual(stats["total_ip_entries"], 2)

    def test_full_table_still_fits_the_report(self):
        # Long IPv6 texts fill the report long before the entry limit: the
        # report still goes out, holding what fits, and says how many
        # entries it left out.
        count = 450
        addresses = [f"2001:0db8:0000:0000:0000:0000:{i // 256:04x}:{i % 256:04x}" for i in range(count)]
        docs = self.serve(addresses, [settings(config_id=1, track_ip_requests=True)])
        shutdown = self.reports()[-1]
        self.assertEqual(shutdown.doc["status"], "shutdown")
        self.assertLessEqual(len(shutdown.text), 30690)
        stats = shutdown.doc["stats"]
        self.assertEqual(stats["total_ip_entries"], count)
        listed = len(stats["ip_hash_table"])
        self.assertGreater(listed, 300)
        self.assertEqual(listed + stats["omitted_ip_entries"], count)
        self.assertNotIn("failed_json_print_buffer_unknown", stats)
        self.assertEqual(list(stats)[-3:], ["ip_hash_table", "total_ip_entries", "omitted_ip_entries"])


if __name__ == "__main__":
    unittest.main()
