"""The inspector's API on the real program: tunnels, record details and
metrics (read by the Prometheus client library's own text-format parser),
and the store's memory bound under a flood of large requests.

Usage: api_flow_test.py --orvantis PATH --edge PATH
"""

import base64
import json
import sys
import unittest

from prometheus_client.parser import text_string_to_metric_families

import harness

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
LIST_FIELDS = ["id", "tunnel_id", "timestamp", "method", "path", "host", "status", "duration_ms", "req_bytes",
               "resp_bytes", "peer_ip"]


def samples(text):
    """{(name, frozenset(labels)): value} from the text format."""
    out = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            out[(s.name, frozenset(s.labels.items()))] = s.value
    return out


class InspectorApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = harness.Stack(ORVANTIS, EDGE)

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def test_1_tunnels_name_the_public_url(self):
        tunnels = self.stack.json("/api/tunnels")
        self.assertEqual(tunnels["edge_code"], "dev-local")
        self.assertEqual(tunnels["connection"], "connected")
        self.assertEqual(len(tunnels["tunnels"]), 1)
        t = tunnels["tunnels"][0]
        self.assertEqual(t["tunnel_id"], "tun1")
        self.assertEqual(t["protocol"], "http")
        self.assertTrue(t["public_url"].startswith("http://127.0.0.1:"), t)
        self.assertEqual(t["local_target"], "127.0.0.1:%d" % self.stack.service.port)
        self.assertEqual((t["auth_mode"], t["speed_limit_bps"], t["suspended"]), ("none", 0, False))
        status, _, body = self.stack.public("/hello")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["path"], "/hello")

    def test_2_details_of_a_request(self):
        payload = json.dumps({"order": 42, "note": "xin chào"}).encode()
        status, _, _ = self.stack.public("/hook?x=1", "POST", payload,
                                         {"Content-Type": "application/json", "X-Demo": "<b>1</b>"})
        self.assertEqual(status, 201)
        listed = self.stack.wait_json("/api/requests", lambda j: any(i["path"] == "/hook?x=1" for i in j["items"]))
        item = next(i for i in listed["items"] if i["path"] == "/hook?x=1")
        self.assertEqual(list(item.keys()), LIST_FIELDS, "the list keeps its shape")

        detail = self.stack.wait_json("/api/requests/%d" % item["id"],
                                      lambda j: j["response"] is not None and j["response"]["complete"])
        request, response = detail["request"], detail["response"]
        self.assertEqual((request["method"], request["target"], request["version"]), ("POST", "/hook?x=1", "HTTP/1.1"))
        headers = {h["name"]: h["value"] for h in request["headers"]}
        self.assertEqual(headers["X-Demo"], "<b>1</b>")
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(request["body"]["encoding"], "utf8")
        self.assertEqual(json.loads(request["body"]["data"]), {"order": 42, "note": "xin chào"})
        self.assertEqual(request["body"]["size"], len(payload))
        self.assertEqual(response["status"], 201)
        self.assertEqual(json.loads(response["body"]["data"])["received"]["order"], 42)
        self.assertIsNotNone(detail["first_byte_ms"])

    def test_3_large_bodies_are_cut_and_counted(self):
        body = b"u" * (1024 * 1024)
        status, _, answer = self.stack.public("/big", "POST", body, {"Content-Type": "text/plain"})
        self.assertEqual((status, len(answer)), (200, 128 * 1024))
        item = self.stack.wait_json("/api/requests", lambda j: j["items"][0]["path"] == "/big")["items"][0]
        detail = self.stack.wait_json("/api/requests/%d" % item["id"],
                                      lambda j: j["response"] is not None and j["response"]["complete"])
        self.assertEqual(detail["request"]["body"]["size"], len(body))
        self.assertEqual(detail["request"]["body"]["kept"], 64 * 1024)
        self.assertTrue(detail["request"]["body"]["truncated"])
        self.assertEqual(detail["response"]["body"]["size"], 128 * 1024)
        self.assertEqual(len(detail["response"]["body"]["data"]), 64 * 1024)

    def test_4_metrics_parse_and_count(self):
        self.stack.public("/missing")
        status, headers, text = self.stack.api("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        families = {f.name: f.type for f in text_string_to_metric_families(text.decode())}
        for name, kind in [("orvantis_session_up", "gauge"), ("orvantis_reconnects", "counter"),
                           ("orvantis_heartbeat_ack_age_seconds", "gauge"), ("orvantis_bytes", "counter"),
                           ("orvantis_streams_open", "gauge"), ("orvantis_streams", "counter"),
                           ("orvantis_http_requests", "counter"), ("orvantis_inspector_detail_bytes", "gauge"),
                           ("orvantis_connect_attempts", "counter"),
                           ("orvantis_http_request_duration_seconds", "histogram")]:
            self.assertEqual(families.get(name), kind, name)
        self.assertNotIn("orvantis_udp_peers", families, "an HTTP-only command has no UDP series")

        # An acknowledgement from the Edge shows in the metrics (the heartbeat's
        # own period is tested in the client's suite, with a manual clock).
        self.stack.admin("ack")
        text = self.stack.wait_text("/metrics", lambda t: "\norvantis_heartbeat_ack_age_seconds " in t)
        values = samples(text)
        self.assertEqual(values[("orvantis_session_up", frozenset())], 1)
        self.assertEqual(values[("orvantis_reconnects_total", frozenset())], 0)
        self.assertGreaterEqual(values[("orvantis_heartbeat_ack_age_seconds", frozenset())], 0)
        listed = self.stack.json("/api/requests")["items"]
        by_class = {}
        for item in listed:
            key = "%dxx" % (item["status"] // 100) if 100 <= item["status"] < 600 else "other"
            by_class[key] = by_class.get(key, 0) + 1
        for key, count in by_class.items():
            self.assertEqual(values[("orvantis_http_requests_total", frozenset({("class", key)}))], count, key)
        self.assertEqual(values[("orvantis_connect_attempts_total", frozenset({("result", "ok")}))], 1)
        self.assertEqual(values[("orvantis_connect_attempts_total", frozenset({("result", "error")}))], 0)
        # Every answered request is in the histogram, whose buckets only grow.
        answered = sum(1 for i in listed if i["resp_bytes"] > 0)
        self.assertEqual(values[("orvantis_http_request_duration_seconds_count", frozenset())], answered)
        buckets = sorted((float(dict(labels)["le"]), v) for (name, labels), v in values.items()
                         if name == "orvantis_http_request_duration_seconds_bucket")
        self.assertEqual(buckets[-1], (float("inf"), answered))
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        self.assertGreaterEqual(values[("orvantis_bytes_total", frozenset({("direction", "in")}))],
                                sum(i["req_bytes"] for i in listed))
        self.assertGreaterEqual(values[("orvantis_bytes_total", frozenset({("direction", "out")}))],
                                sum(i["resp_bytes"] for i in listed))
        self.assertGreaterEqual(values[("orvantis_streams_total", frozenset())], len(listed))
        tunnel_in = values[("orvantis_tunnel_bytes_total", frozenset({("tunnel_id", "tun1"), ("direction", "in")}))]
        self.assertEqual(tunnel_in, values[("orvantis_bytes_total", frozenset({("direction", "in")}))])

    def test_4b_metrics_pass_promtool_and_the_process_series_move(self):
        stack = self.stack
        port = int(stack.inspector.rsplit(":", 1)[1])

        def work():
            for _ in range(20):
                stack.public("/hello")
        harness.check_process_series(self, lambda: stack.api("/metrics")[2].decode(), port, work, stack.spawned)

    def test_4c_har_export_is_valid_har_with_one_entry_per_record(self):
        stack = self.stack
        binary = bytes(range(256)) * 4
        stack.public("/upload?kind=raw&name=t%E1%BB%87p", "PUT", binary, {"Content-Type": "application/octet-stream"})
        stack.public("/missing/thing")
        listed = stack.wait_json("/api/requests", lambda j: any(i["path"] == "/missing/thing" for i in j["items"]))
        status, headers, body = stack.api("/api/requests.har")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="orvantis.har"')
        self.assertEqual(harness.har_findings(body), [])
        entries = json.loads(body)["log"]["entries"]
        self.assertEqual([e["_id"] for e in entries], [i["id"] for i in reversed(listed["items"])])

        upload = next(e for e in entries if e["request"]["url"].startswith(stack.public_url + "/upload"))
        request = upload["request"]
        self.assertEqual(request["method"], "PUT")
        self.assertEqual(request["queryString"], [{"name": "kind", "value": "raw"}, {"name": "name", "value": "tệp"}])
        self.assertEqual(request["postData"]["mimeType"], "application/octet-stream")
        self.assertEqual(request["postData"]["_encoding"], "base64")
        self.assertEqual(base64.b64decode(request["postData"]["text"]), binary)
        self.assertEqual(request["bodySize"], len(binary))
        self.assertEqual(json.loads(upload["response"]["content"]["text"])["received_bytes"], len(binary))

        big = next(e for e in entries if e["request"]["url"] == stack.public_url + "/big")
        self.assertTrue(big["request"]["postData"]["_truncated"])
        self.assertEqual(big["request"]["bodySize"], 1024 * 1024)
        self.assertEqual(len(big["request"]["postData"]["text"]), 64 * 1024)

        failed = json.loads(stack.api("/api/requests.har?status=4xx")[2])["log"]["entries"]
        self.assertEqual([e["_id"] for e in failed],
                         [i["id"] for i in reversed(stack.json("/api/requests?status=4xx")["items"])])
        self.assertTrue(failed and all(400 <= e["response"]["status"] < 500 for e in failed))

    def test_5_flood_of_large_requests_stays_within_the_bound(self):
        # Heads of about 30 KiB each way and bodies past the keep limit: 200
        # records would need about 37 MiB, over the 32 MiB bound.
        resident = "process_resident_memory_bytes"
        before = harness.process_series(self.stack.api("/metrics")[2].decode())[resident]
        pad = "p" * (30 * 1024)
        self.stack.service.big_header = pad
        body = b"f" * (96 * 1024)
        for _ in range(230):
            status, _, _ = self.stack.public("/big/flood", "POST", body, {"X-Pad": pad})
            self.assertEqual(status, 200)
        self.stack.service.big_header = ""
        # The gauge also counts what captures still hold; the last connection's
        # goes back once that connection has ended.
        key = ("orvantis_inspector_detail_bytes", frozenset())
        text = self.stack.wait_text("/metrics", lambda t: samples(t)[key] <= 32 * 1024 * 1024)
        held = samples(text)[key]
        self.assertLessEqual(held, 32 * 1024 * 1024)
        self.assertGreater(held, 28 * 1024 * 1024, "the flood filled the store up to its bound")
        items = self.stack.json("/api/requests")["items"]
        self.assertEqual(len(items), 200)
        newest = self.stack.json("/api/requests/%d" % items[0]["id"])
        oldest = self.stack.json("/api/requests/%d" % items[-1]["id"])
        self.assertEqual(newest["request"]["body"]["kept"], 64 * 1024)
        self.assertTrue(oldest["request"]["body"]["dropped"], "the oldest bodies go first")
        self.assertEqual(oldest["request"]["body"]["size"], len(body), "their sizes stay")
        after = harness.process_series(self.stack.api("/metrics")[2].decode())[resident]
        self.assertGreater(after, before + 16 * 1024 * 1024, "the records the store holds are resident")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
