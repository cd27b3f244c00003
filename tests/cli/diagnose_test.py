"""`orvantis diagnose` against a dev Edge and the TLS Control Plane test
server: every step passes, and each broken piece (a closed Edge port, an
untrusted certificate, a rejected token, a refused token at the Control
Plane, a skewed server clock, a closed local service) fails its own step.

Usage: diagnose_test.py --orvantis PATH --edge PATH
"""

import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOKEN = "diag-secret-token"
ACCOUNT = {"status": 200, "json": {"email": "dev@example.com"}}
STEPS = ["proxy", "dns", "tcp", "tls", "hello", "rtt", "control_plane", "clock"]


def closed_port():
    """A loopback port nobody listens on (connections are refused)."""
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


class Diagnose(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="orvantis-diagnose-")
        cls.procs = []
        cp_cert, cp_key = cls.path("cp.pem"), cls.path("cp.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", cp_key, "-out", cp_cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        cls.cp_cert = cp_cert
        cls.control = cls.start_control_plane("ok", ACCOUNT)
        cls.control_401 = cls.start_control_plane("401", {"status": 401, "json": {"ok": False}})
        skewed = dict(ACCOUNT, headers={"Date": "Mon, 01 Jan 2001 00:00:00 GMT"})
        cls.control_skewed = cls.start_control_plane("skewed", skewed)

        edge_cert = cls.path("edge.pem")
        cls.edge, cls.edge_addr, _ = harness.start_edge(EDGE, edge_cert, ["--token", TOKEN])
        cls.procs.append(cls.edge)
        cls.bundle = cls.path("bundle.pem")
        with open(cls.bundle, "w") as out:
            for name in (edge_cert, cp_cert):
                with open(name) as f:
                    out.write(f.read())
        cls.service = socket.create_server(("127.0.0.1", 0))
        cls.service_port = cls.service.getsockname()[1]

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    @classmethod
    def start_control_plane(cls, name, me):
        script = cls.path(name + ".json")
        with open(script, "w") as f:
            json.dump({"routes": {"GET /api/v1/me": me}}, f)
        proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tools/control-plane/server.py"), "--script", script,
             "--log", cls.path(name + ".log"), "--cert", cls.cp_cert, "--key", cls.path("cp.key")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.procs.append(proc)
        return "https://127.0.0.1:" + proc.stdout.readline().split()[1]

    @classmethod
    def tearDownClass(cls):
        harness.stop_all(cls.procs)
        cls.service.close()
        cls.dir.cleanup()

    def diagnose(self, *args, token=TOKEN, edge=None, control=None, cert_file=None, json_out=True):
        env = dict(os.environ, HOME=self.dir.name, ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1",
                   SSL_CERT_FILE=cert_file or self.bundle)
        for name in ("ORVANTIS_TOKEN", "ORVANTIS_EDGE_ADDR", "ORVANTIS_CONTROL_URL", "https_proxy", "HTTPS_PROXY",
                     "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        command = [ORVANTIS, "--token", token, "--edge-addr", edge or self.edge_addr,
                   "--control-url", control or self.control, "diagnose", *args]
        if json_out:
            command.append("--json")
        done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=harness.GUARD_SECS)
        self.assertNotIn(token, done.stdout + done.stderr)
        return done

    def steps(self, done):
        steps = json.loads(done.stdout)
        for step in steps:
            self.assertEqual(sorted(step), ["detail", "ms", "ok", "step"], step)
            self.assertIsInstance(step["ms"], int)
        return steps

    def test_every_step_passes(self):
        done = self.diagnose(str(self.service_port))
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        steps = self.steps(done)
        self.assertEqual([s["step"] for s in steps], STEPS + ["local 127.0.0.1:%d" % self.service_port])
        self.assertTrue(all(s["ok"] for s in steps), steps)
        detail = {s["step"]: s["detail"] for s in steps}
        self.assertEqual(detail["proxy"], "Edge: không; Control Plane: không")
        self.assertIn("127.0.0.1", detail["dns"])
        self.assertIn("TLSv1.3", detail["tls"])
        self.assertIn("127.0.0.1", detail["tls"])  # one of the certificate's names
        self.assertIn("hết hạn", detail["tls"])
        self.assertIn("0 endpoint", detail["hello"])  # the hello asked for no tunnel
        self.assertRegex(detail["rtt"], r"^ping Yamux: khứ hồi \d+\.\d ms$")
        self.assertIn("HTTP 200", detail["control_plane"])

    def test_table_by_default(self):
        done = self.diagnose(str(self.service_port), json_out=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["BƯỚC", "KẾT", "QUẢ", "THỜI", "GIAN", "CHI", "TIẾT"])
        rows = [re.split(r"\s{2,}", line.strip()) for line in lines[1:]]
        self.assertEqual([row[0] for row in rows], STEPS + ["local 127.0.0.1:%d" % self.service_port])
        self.assertEqual({row[1] for row in rows}, {"OK"}, done.stdout)
        self.assertTrue(all(row[2].endswith(" ms") for row in rows), done.stdout)

    def test_each_fault_fails_its_own_step(self):
        refused = closed_port()
        cases = [
            ("Edge host that does not resolve", dict(edge="edge.invalid:443"),  # .invalid never resolves
             {"dns": "", "tcp": "bỏ qua", "tls": "bỏ qua", "hello": "bỏ qua", "rtt": "bỏ qua"}),
            ("closed Edge port", dict(edge="127.0.0.1:%d" % closed_port()),
             {"tcp": "Connection refused", "tls": "bỏ qua", "hello": "bỏ qua", "rtt": "bỏ qua"}),
            ("untrusted Edge certificate", dict(cert_file=self.cp_cert),
             {"tls": "certificate verify failed", "hello": "bỏ qua", "rtt": "bỏ qua"}),
            ("token rejected by the Edge", dict(token="wrong-token"),
             {"hello": "Edge từ chối (Unauthorized)", "rtt": "bỏ qua"}),
            ("token refused by the Control Plane", dict(control=self.control_401),
             {"control_plane": "HTTP 401"}),  # its Date still sets the clock
            ("server clock far from ours", dict(control=self.control_skewed), {"clock": "NTP"}),
            ("closed local service", dict(args=(str(refused),)),
             {"local 127.0.0.1:%d" % refused: "Connection refused"}),
        ]
        for name, options, failing in cases:
            with self.subTest(name):
                args = options.pop("args", ())
                done = self.diagnose(*args, **options)
                self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                steps = self.steps(done)
                failed = {s["step"]: s["detail"] for s in steps if not s["ok"]}
                self.assertEqual(sorted(failed), sorted(failing), steps)
                for step, text in failing.items():
                    self.assertIn(text, failed[step])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
