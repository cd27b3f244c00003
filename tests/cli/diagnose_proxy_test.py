"""`orvantis diagnose` behind a proxy-only network: the program runs in a
network namespace of its own whose one way out is a proxy (tinyproxy for
CONNECT, microsocks for SOCKS5) in a second namespace, beside the dev Edge and
the Control Plane on that namespace's loopback (stunnel4 in front of tinyproxy
for an https:// proxy). Every step passes through the
proxy and names it; with `--proxy none` the tcp step fails as a direct dial
must.

Usage: diagnose_proxy_test.py --orvantis PATH --edge PATH
Needs root and `ip netns` (skipped with a message otherwise).
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
TOKEN = "diag-proxy-secret"
OUTER_IP, INNER_IP = "10.213.0.1", "10.213.0.2"
PROXY_PORT = 3128  # inside the test's own namespace: no other program uses it
ORVANTIS_STEPS = ["proxy", "dns", "tcp", "tls", "hello", "rtt", "control_plane", "clock"]


def ip(*args):
    return subprocess.run(["ip", *args], capture_output=True, text=True)


class Namespaces:
    """Two network namespaces joined by a veth pair: `outer` (servers and the
    proxy) and `inner` (the program), which has no route but to the proxy."""

    def __init__(self):
        tag = str(os.getpid())
        self.outer, self.inner = "orv-dp-o" + tag, "orv-dp-i" + tag
        self.made = []
        for name in (self.outer, self.inner):
            done = ip("netns", "add", name)
            if done.returncode != 0:
                self.close()
                raise unittest.SkipTest("cannot make a network namespace: " + done.stderr.strip())
            self.made.append(name)
        steps = [
            ("link", "add", "odp" + tag + "a", "netns", self.outer, "type", "veth",
             "peer", "name", "odp" + tag + "b", "netns", self.inner),
            ("-n", self.outer, "addr", "add", OUTER_IP + "/30", "dev", "odp" + tag + "a"),
            ("-n", self.inner, "addr", "add", INNER_IP + "/30", "dev", "odp" + tag + "b"),
        ]
        for ns, dev in ((self.outer, "odp" + tag + "a"), (self.inner, "odp" + tag + "b")):
            steps += [("-n", ns, "link", "set", "lo", "up"), ("-n", ns, "link", "set", dev, "up")]
        for step in steps:
            done = ip(*step)
            if done.returncode != 0:
                self.close()
                raise unittest.SkipTest("cannot set up the namespaces: " + done.stderr.strip())

    def run_in(self, ns, command):
        return ["ip", "netns", "exec", ns, *command]

    def reaches(self, ns, host, port):
        probe = "import socket,sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1).close()"
        done = subprocess.run(self.run_in(ns, ["/usr/bin/python3", "-c", probe, host, str(port)]),
                              capture_output=True)
        return done.returncode == 0

    def close(self):
        for name in self.made:
            ip("netns", "del", name)  # the veth pair goes with them
        self.made = []


class DiagnoseThroughProxy(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("network namespaces need root")
        for program in ("/usr/bin/tinyproxy", "/usr/bin/microsocks", "/usr/bin/stunnel4"):
            if not os.path.exists(program):
                raise unittest.SkipTest(program + " comes from scripts/setup")
        cls.net = Namespaces()
        cls.dir = tempfile.TemporaryDirectory(prefix="orvantis-diagnose-proxy-")
        cls.procs = []
        try:
            cls.start_servers()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    @classmethod
    def start(cls, command, **kwargs):
        proc = subprocess.Popen(cls.net.run_in(cls.net.outer, command), **kwargs)
        cls.procs.append(proc)
        return proc

    @classmethod
    def start_servers(cls):
        edge_cert = cls.path("edge.pem")
        edge = cls.start([EDGE, "--listen", "127.0.0.1:0", "--cert-out", edge_cert, "--token", TOKEN],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        edge_out = harness.LineReader(edge.stdout)
        cls.edge_addr = edge_out.wait_for("listening ").strip()
        edge_out.wait_for("ready")

        cp_cert, cp_key = cls.path("cp.pem"), cls.path("cp.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", cp_key, "-out", cp_cert, "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        with open(cls.path("cp.json"), "w") as f:
            json.dump({"routes": {"GET /api/v1/me": {"status": 200, "json": {"email": "dev@example.com"}}}}, f)
        control = cls.start(["/usr/bin/python3", os.path.join(ROOT, "tools/control-plane/server.py"),
                             "--script", cls.path("cp.json"), "--log", cls.path("cp.log"),
                             "--cert", cp_cert, "--key", cp_key],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        cls.control = "https://127.0.0.1:" + control.stdout.readline().split()[1]
        proxy_cert, proxy_key = cls.path("proxy.pem"), cls.path("proxy.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", proxy_key, "-out", proxy_cert, "-days", "2", "-subj", "/CN=proxy",
                        "-addext", "subjectAltName=IP:" + OUTER_IP], check=True, capture_output=True)
        cls.bundle = cls.path("bundle.pem")
        with open(cls.bundle, "w") as out:
            for name in (edge_cert, cp_cert, proxy_cert):
                with open(name) as f:
                    out.write(f.read())

        cls.tinyproxy_log = cls.path("tinyproxy.log")
        with open(cls.path("tinyproxy.conf"), "w") as f:
            f.write(f"Port {PROXY_PORT}\nListen {OUTER_IP}\nAllow {INNER_IP}\nAllow {OUTER_IP}\n"
                    f"LogFile \"{cls.tinyproxy_log}\"\nLogLevel Connect\n")
        cls.start(["/usr/bin/tinyproxy", "-d", "-c", cls.path("tinyproxy.conf")],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.start(["/usr/bin/microsocks", "-i", OUTER_IP, "-p", str(PROXY_PORT + 1)],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(cls.path("stunnel.conf"), "w") as f:
            f.write(f"foreground = yes\npid =\n[proxy]\naccept = {OUTER_IP}:{PROXY_PORT + 3}\n"
                    f"connect = {OUTER_IP}:{PROXY_PORT}\ncert = {proxy_cert}\nkey = {proxy_key}\n")
        cls.start(["/usr/bin/stunnel4", cls.path("stunnel.conf")], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for port in (PROXY_PORT, PROXY_PORT + 1, PROXY_PORT + 3):
            if not harness.eventually(lambda: cls.net.reaches(cls.net.inner, OUTER_IP, port)):
                raise RuntimeError("proxy on port %d did not start" % port)

    @classmethod
    def tearDownClass(cls):
        harness.stop_all(cls.procs)
        cls.net.close()
        cls.dir.cleanup()

    def diagnose(self, proxy, *global_args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.dir.name, "NO_COLOR": "1",
               "ORVANTIS_NO_AUTO_UPDATE": "1", "SSL_CERT_FILE": self.bundle, "https_proxy": proxy}
        command = [ORVANTIS, *global_args, "--token", TOKEN, "--edge-addr", self.edge_addr,
                   "--control-url", self.control, "diagnose", "--json"]
        done = subprocess.run(self.net.run_in(self.net.inner, command), capture_output=True, text=True, env=env,
                              timeout=harness.GUARD_SECS)
        self.assertNotIn(TOKEN, done.stdout + done.stderr)
        return done, {s["step"]: s for s in json.loads(done.stdout)}

    def test_a_direct_dial_is_refused(self):
        # What diagnose reported before it took the tunnel's path.
        self.assertFalse(self.net.reaches(self.net.inner, "127.0.0.1", self.edge_addr.rsplit(":", 1)[1]))
        done, steps = self.diagnose("http://%s:%d" % (OUTER_IP, PROXY_PORT), "--proxy", "none")
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertEqual(steps["proxy"]["detail"], "Edge: không; Control Plane: không")
        self.assertIn("Connection refused", steps["tcp"]["detail"])
        self.assertIn("bỏ qua", steps["tls"]["detail"])

    def test_every_step_passes_through_the_proxy(self):
        cases = [
            ("http CONNECT", "http://%s:%d" % (OUTER_IP, PROXY_PORT)),
            ("SOCKS5, the proxy resolves names", "socks5h://%s:%d" % (OUTER_IP, PROXY_PORT + 1)),
            ("SOCKS5, names resolved here", "socks5://%s:%d" % (OUTER_IP, PROXY_PORT + 1)),
            ("https: TLS to the proxy, CONNECT inside it", "https://%s:%d" % (OUTER_IP, PROXY_PORT + 3)),
        ]
        for name, proxy in cases:
            with self.subTest(name):
                done, steps = self.diagnose(proxy)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertEqual(list(steps), ORVANTIS_STEPS)
                self.assertTrue(all(s["ok"] for s in steps.values()), steps)
                self.assertEqual(steps["proxy"]["detail"], "Edge: %s; Control Plane: %s" % (proxy, proxy))
                self.assertEqual(steps["tcp"]["detail"], "đã kết nối %s qua proxy %s" % (self.edge_addr, proxy))
                self.assertIn("TLSv1.3", steps["tls"]["detail"])
                self.assertIn("0 endpoint", steps["hello"]["detail"])
                self.assertIn("ping Yamux", steps["rtt"]["detail"])  # the round trip through the proxy
        with open(self.tinyproxy_log) as f:
            self.assertIn("CONNECT 127.0.0.1:" + self.edge_addr.rsplit(":", 1)[1], f.read())

    def test_a_proxy_that_refuses_fails_the_tcp_step_naming_it(self):
        refusing = "http://%s:%d" % (OUTER_IP, PROXY_PORT + 2)  # nothing listens there
        done, steps = self.diagnose(refusing)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertTrue(steps["dns"]["ok"], steps)
        self.assertIn("proxy " + refusing, steps["tcp"]["detail"])
        self.assertIn("bỏ qua", steps["tls"]["detail"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
