"""`--api-port` on `orvantis tcp` through a dev Edge: /api/tunnels and
/metrics on 127.0.0.1 follow the real tunnel, nothing else is served, and a
taken port leaves the tunnel running without the API.

Usage: api_port_test.py --orvantis PATH --edge PATH
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
API_LINE = "[Orvantis] API cục bộ: http://127.0.0.1:"


def metric(text, name):
    match = re.search(r"^%s (\S+)$" % re.escape(name), text, re.M)
    return float(match.group(1)) if match else None


class TcpApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="orvantis-api-")
        cls.clients = []
        cls.service = harness.TcpService(harness.echo)
        cert = os.path.join(cls.dir.name, "edge.pem")
        cls.edge, cls.edge_addr, _ = harness.start_edge(EDGE, cert)
        cls.env = dict(os.environ, SSL_CERT_FILE=cert, HOME=cls.dir.name, ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1")
        spawned = time.time()
        cls.client, out, _ = cls.start_tcp("0")
        cls.api = "http://127.0.0.1:" + out.wait_for(API_LINE).split("/", 1)[0]
        out.wait_for("  Nhấn Ctrl+C")
        cls.spawned = (spawned, time.time())

    @classmethod
    def start_tcp(cls, api_port):
        proc = subprocess.Popen(
            [ORVANTIS, "--token", "dev-token", "--edge-addr", cls.edge_addr, "tcp", str(cls.service.port),
             "--api-port", api_port],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=cls.env)
        cls.clients.append(proc)
        return proc, harness.LineReader(proc.stdout), harness.LineReader(proc.stderr)

    @classmethod
    def tearDownClass(cls):
        for proc in [*cls.clients, cls.edge]:
            proc.terminate()
            proc.wait(timeout=harness.GUARD_SECS)
        cls.service.close()
        cls.dir.cleanup()

    def get(self, path, method="GET"):
        status, _, body = harness.http_call(self.api + path, method)
        return status, body.decode()

    def test_1_tunnels_and_metrics_follow_the_tunnel(self):
        self.assertEqual(self.get("/api/tunnels")[0], 200)
        tunnels = harness.Stack._wait(lambda: json.loads(self.get("/api/tunnels")[1]),
                                      lambda j: j["connection"] == "connected")
        self.assertEqual(len(tunnels["tunnels"]), 1, tunnels)
        tunnel = tunnels["tunnels"][0]
        self.assertEqual(tunnel["protocol"], "tcp")
        self.assertEqual(tunnel["local_target"], "127.0.0.1:%d" % self.service.port)
        host, port = tunnel["public_url"].removeprefix("tcp://").rsplit(":", 1)

        payload = b"x" * 10000
        with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as visitor:
            visitor.sendall(payload)
            got = b""
            while len(got) < len(payload):
                got += visitor.recv(65536)
        self.assertEqual(got, payload)

        def counted(text):
            return (metric(text, 'orvantis_bytes_total{direction="in"}') or 0) >= len(payload) and \
                (metric(text, 'orvantis_bytes_total{direction="out"}') or 0) >= len(payload)
        text = harness.Stack._wait(lambda: self.get("/metrics")[1], counted)
        self.assertTrue(counted(text), text)
        self.assertEqual(metric(text, "orvantis_session_up"), 1)
        self.assertEqual(metric(text, 'orvantis_connect_attempts_total{result="ok"}'), 1)
        # Only the series that apply to a tcp tunnel: no HTTP or UDP figures.
        for absent in ("orvantis_http_", "orvantis_udp_peers", "orvantis_inspector_detail_bytes"):
            self.assertNotIn("\n" + absent, text)

        def work():
            with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as visitor:
                visitor.sendall(payload)
                got = b""
                while len(got) < len(payload):
                    got += visitor.recv(65536)
        api_port = int(self.api.rsplit(":", 1)[1])
        harness.check_process_series(self, lambda: self.get("/metrics")[1], api_port, work, self.spawned)

    def test_2_nothing_but_the_api(self):
        for path, method in (("/", "GET"), ("/api/requests", "GET"), ("/api/requests/1", "GET"),
                             ("/api/requests/1/replay", "POST"), ("/api/requests", "DELETE"),
                             ("/api/requests.har", "GET"), ("/api/requests?q=x", "GET"), ("/api/reload", "POST")):
            self.assertEqual(self.get(path, method)[0], 404, path)
        self.assertEqual(self.get("/metrics", "POST")[0], 405)

    def test_3_taken_port_runs_without_the_api(self):
        taken = self.api.rsplit(":", 1)[1]
        proc, out, err = self.start_tcp(taken)
        notice = err.wait_for("[Orvantis] Không mở được API trên cổng " + taken + " (")
        self.assertTrue(notice.endswith("; tiếp tục không có API."), notice)
        out.wait_for("  Nhấn Ctrl+C")
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
