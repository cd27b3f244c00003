"""A new network under a running tunnel, in two network namespaces this test
makes: the dev Edge in one, `orvantis tcp` and its local service in the
other, joined by two veth links. Moving the client's address from one link
to the other leaves the old connection dead without a word; the client notices the change through netlink, pings,
and connects again at once instead of after its 30-s liveness check.

Needs root and iproute2; skipped otherwise.
Usage: network_change_test.py --orvantis PATH --edge PATH
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
EDGE_IP = "10.77.9.1"
NETWORK_LOST = "mạng đã thay đổi và Edge không trả lời ping Yamux trong 2 giây"

ECHO = """
import socket, threading
listener = socket.create_server(("127.0.0.1", 0))
print(listener.getsockname()[1], flush=True)
def echo(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)
while True:
    conn, _ = listener.accept()
    threading.Thread(target=echo, args=(conn,), daemon=True).start()
"""

VISIT = """
import socket, sys
host, port = sys.argv[1].rsplit(":", 1)
with socket.create_connection((host, int(port)), timeout=5) as s:
    s.sendall(b"still here")
    got = b""
    while len(got) < 10:
        chunk = s.recv(100)
        if not chunk:
            break
        got += chunk
print(got.decode())
"""


def ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def usable():
    if os.geteuid() != 0 or shutil.which("ip") is None:
        return False
    probe = "orv-probe-%d" % os.getpid()
    try:
        ip("netns", "add", probe)
    except subprocess.CalledProcessError:
        return False
    ip("netns", "del", probe)
    return True


@unittest.skipUnless(usable(), "needs root and network namespaces")
class NewNetwork(unittest.TestCase):
    def setUp(self):
        tag = str(os.getpid())
        self.edge_ns, self.client_ns = "orv-e-" + tag, "orv-c-" + tag
        self.dir = tempfile.TemporaryDirectory(prefix="orvantis-netns-")
        self.addCleanup(self.dir.cleanup)
        self.procs = []
        self.addCleanup(self.stop_all)
        for ns in (self.edge_ns, self.client_ns):
            ip("netns", "add", ns)
            self.addCleanup(ip, "netns", "del", ns)
            ip("-n", ns, "link", "set", "lo", "up")
        # Two links between the namespaces: a and b, each its own subnet.
        for link, subnet in (("a", "10.77.1"), ("b", "10.77.2")):
            ip("link", "add", "orv%s%s" % (link, tag), "netns", self.edge_ns, "type", "veth",
               "peer", "name", "c" + link, "netns", self.client_ns)
            ip("-n", self.edge_ns, "link", "set", "orv%s%s" % (link, tag), "name", "e" + link)
            ip("-n", self.edge_ns, "addr", "add", subnet + ".1/24", "dev", "e" + link)
            ip("-n", self.edge_ns, "link", "set", "e" + link, "up")
            ip("-n", self.client_ns, "link", "set", "c" + link, "up")
        ip("-n", self.edge_ns, "addr", "add", EDGE_IP + "/32", "dev", "lo")
        self.use_link("a")

    def use_link(self, link, old=None):
        subnet = {"a": "10.77.1", "b": "10.77.2"}[link]
        if old:
            old_subnet = {"a": "10.77.1", "b": "10.77.2"}[old]
            ip("-n", self.client_ns, "addr", "del", old_subnet + ".2/24", "dev", "c" + old)
        ip("-n", self.client_ns, "addr", "add", subnet + ".2/24", "dev", "c" + link)
        ip("-n", self.client_ns, "route", "replace", EDGE_IP + "/32", "via", subnet + ".1")

    def popen(self, ns, args, **kwargs):
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                **kwargs)
        self.procs.append(proc)
        return proc

    def stop_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=harness.GUARD_SECS)

    def start(self):
        cert = os.path.join(self.dir.name, "edge.pem")
        edge = self.popen(self.edge_ns, [EDGE, "--listen", EDGE_IP + ":0", "--allow-remote", "--public-bind", EDGE_IP,
                                         "--public-host", EDGE_IP, "--cert-out", cert])
        edge_out = harness.LineReader(edge.stdout)
        edge_addr = edge_out.wait_for("listening ").strip()
        edge_out.wait_for("ready")
        echo = self.popen(self.client_ns, ["/usr/bin/python3", "-c", ECHO])
        echo_port = echo.stdout.readline().decode().strip()
        env = dict(os.environ, SSL_CERT_FILE=cert, HOME=self.dir.name, XDG_CONFIG_HOME=self.dir.name,
                   ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1", SPDLOG_LEVEL="info")
        # The generated certificate names 127.0.0.1 only.
        client = self.popen(self.client_ns, [ORVANTIS, "--token", "dev", "--edge-addr", edge_addr, "tcp", echo_port,
                                             "--insecure-dev-tls"],
                            env=env)
        self.out = harness.LineReader(client.stdout)
        self.address = self.out.wait_for("  [TCP] tcp://").split()[0]
        self.out.wait_for("  Nhấn Ctrl+C")
        self.assertEqual(self.visit(), "still here")

    def visit(self):
        done = subprocess.run(["ip", "netns", "exec", self.edge_ns, "/usr/bin/python3", "-c", VISIT, self.address],
                              capture_output=True, timeout=harness.GUARD_SECS)
        return done.stdout.decode().strip()

    def expect_prompt_reconnect(self):
        """The reconnect says the network changed and waits no back-off; then the tunnel serves again."""
        changed = time.monotonic()
        warning = self.out.wait_for("")
        while "mất kết nối tới Edge" not in warning:
            warning = self.out.wait_for("")
        self.assertIn(NETWORK_LOST, warning)
        self.assertIn("retry_in_secs=0", warning)
        self.out.wait_for("  Nhấn Ctrl+C")
        self.address = [line for line in self.out.seen if "  [TCP] tcp://" in line][-1].split("tcp://")[1].split()[0]
        self.assertTrue(harness.eventually(lambda: self.visit() == "still here"))
        print("tunnel back %.1f s after the change" % (time.monotonic() - changed))

    def test_address_moved_to_another_link(self):
        self.start()
        self.use_link("b", old="a")
        self.expect_prompt_reconnect()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
