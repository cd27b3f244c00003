"""Access rules of a tunnel through the real program and the dev Edge, with
visitors from two loopback addresses (127.0.0.1 and 127.0.0.2, which the dev
Edge reports as each visitor's peer_ip, and names as each UDP datagram's
sender): passwords, address rules on HTTP, TCP and UDP, and the per-visitor
limits.

Usage: access_e2e_test.py --orvantis PATH --edge PATH
"""

import base64
import json
import os
import re
import socket
import socketserver
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import origins_test  # noqa: E402  (its Edge, Tunnel and Recorder)
from origins_test import ORVANTIS, Recorder, harness, serve  # noqa: E402


H2_PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", str(harness.GUARD_SECS), *args], capture_output=True)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def basic(user_password):
    return "Basic " + base64.b64encode(user_password.encode()).decode()


def request(t, source, raw):
    """Sends `raw` from `source` to the tunnel's public port; everything it answers."""
    with socket.create_connection((t.host, t.port), timeout=harness.GUARD_SECS, source_address=(source, 0)) as s:
        s.sendall(raw)
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data


def get(t, source, path="/", headers=()):
    lines = ["GET %s HTTP/1.1" % path, "Host: %s" % t.host, "Connection: close", *headers, "", ""]
    answer = request(t, source, "\r\n".join(lines).encode())
    head = answer.split(b"\r\n\r\n", 1)[0].decode(errors="replace")
    status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else 0
    return status, head, answer


class Upgrader(socketserver.BaseRequestHandler):
    """Switches to a protocol that echoes, for any request."""

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(4096)
            if not chunk:
                return
            data += chunk
        type(self).seen.append(data)
        self.request.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
        echo(self.request)


def echo(sock):
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return
        sock.sendall(chunk)


class Echo(socketserver.BaseRequestHandler):
    accepted = 0

    def handle(self):
        type(self).accepted += 1
        echo(self.request)


class Access(unittest.TestCase):
    # One dev Edge for the file, and tunnels through it, as origins_test has them.
    setUpClass = classmethod(origins_test.Origins.setUpClass.__func__)
    tearDownClass = classmethod(origins_test.Origins.tearDownClass.__func__)
    tunnel = origins_test.Origins.tunnel

    def origin(self):
        handler = type("Seen", (Recorder,), {"seen": []})
        server = serve(handler)
        server.handle_error = lambda *args: None  # a refused visitor's origin connection is cut
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return handler, server.server_address[1]

    def tcp_server(self, handler):
        server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), handler)
        server.daemon_threads = True
        server.handle_error = lambda *args: None
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server.server_address[1]

    def inspector(self, t):
        return "http://127.0.0.1:" + t.output().split("Inspector  : http://127.0.0.1:")[1].split()[0]

    def test_basic_auth_users_and_the_header_kept_from_the_origin(self):
        handler, port = self.origin()
        t = self.tunnel("http", str(port), "--basic-auth", "alice:pw1", "--basic-auth", "bob:pw2",
                        "--inspect-port", "0")
        self.assertIn("Auth: none + mật khẩu (2 người dùng)", t.output())
        cases = [  # headers, status
            ((), 401),
            (("Authorization: " + basic("alice:wrong"),), 401),
            (("Authorization: " + basic("bob:pw1"),), 401),
            (("Authorization: Basic YWxpY2U6cHcx=",), 401),  # bad base64
            (("Authorization: " + basic("alice"),), 401),  # no colon
            (("Authorization: Basic " + "A" * 20000,), 401),  # huge
            (("Authorization: " + basic("alice:pw1"), "Authorization: " + basic("alice:pw1")), 401),  # repeated
            (("Authorization: " + basic("alice:pw1"),), 200),
            (("Authorization: " + basic("bob:pw2"),), 200),
        ]
        for headers, status in cases:
            got, head, answer = get(t, "127.0.0.1", "/secret", headers)
            self.assertEqual(got, status, (headers[:1], head))
            if status == 401:
                self.assertIn('WWW-Authenticate: Basic realm="Orvantis"', head)
                self.assertIn("Cần đăng nhập".encode(), answer)
        self.assertEqual(len(handler.seen), 2)
        for path, headers, _ in handler.seen:
            self.assertNotIn("Authorization", headers)
        listed = harness.Stack._wait(lambda: json.loads(harness.http_call(self.inspector(t) + "/api/requests")[2]),
                                     lambda j: len(j["items"]) >= 9)
        refused = [r for r in listed["items"] if r.get("refused") == "auth"]
        self.assertEqual(len(refused), 7)
        self.assertNotIn("pw1", json.dumps(listed))
        metrics = harness.http_call(self.inspector(t) + "/metrics")[2].decode()
        self.assertRegex(metrics, r'orvantis_access_refused_total\{tunnel_id="[^"]+",reason="auth"\} 7')
        self.assertNotIn("pw1", t.output())

    def test_every_request_of_a_keep_alive_connection_is_checked(self):
        # Pipelined: the refusal follows the answers to the requests before it,
        # and Authorization is cut whether the head is passed raw, rewritten
        # to origin form, or edited.
        auth = "Authorization: " + basic("alice:pw1") + "\r\n"
        pipeline = ("GET /a HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n"
                    "GET http://h/b HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n"
                    "GET /c HTTP/1.1\r\nHost: h\r\n\r\n"
                    "GET /d HTTP/1.1\r\nHost: h\r\n" + auth + "\r\n").encode()
        for extra in ([], ["--request-header-add", "X-Env: dev"]):
            handler, port = self.origin()
            t = self.tunnel("http", str(port), "--basic-auth", "alice:pw1", "--no-inspect", *extra)
            answer = request(t, "127.0.0.1", pipeline)
            statuses = [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
            self.assertEqual(statuses, [200, 200, 401], (extra, answer[-300:]))
            self.assertEqual([path for path, _, _ in handler.seen], ["/a", "/b"], extra)
            for _, headers, _ in handler.seen:
                self.assertNotIn("Authorization", headers, extra)

    def test_websocket_upgrade_is_checked_like_any_request(self):
        handler = type("Up", (Upgrader,), {"seen": []})
        port = self.tcp_server(handler)
        t = self.tunnel("http", str(port), "--basic-auth", "alice:pw1", "--no-inspect")
        upgrade = "GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n%s\r\nping"
        refused = request(t, "127.0.0.1", (upgrade % "").encode())
        self.assertTrue(refused.startswith(b"HTTP/1.1 401 "), refused[:80])
        self.assertEqual(handler.seen, [])
        with socket.create_connection((t.host, t.port), timeout=harness.GUARD_SECS) as s:
            s.sendall((upgrade % ("Authorization: %s\r\n" % basic("alice:pw1"))).encode())
            data = b""
            while b"ping" not in data:
                data += s.recv(4096)
            self.assertTrue(data.startswith(b"HTTP/1.1 101 "), data[:80])
        self.assertEqual(len(handler.seen), 1)
        self.assertNotIn(b"Authorization", handler.seen[0])

    def test_project_key_with_a_hashed_password_and_an_allow_list(self):
        handler, port = self.origin()
        hashed = subprocess.run([ORVANTIS, "hash-password", "carol"], input=b"s3cret\n", capture_output=True,
                                check=True).stdout.decode().strip()
        self.assertTrue(hashed.startswith("carol:pbkdf2-sha256$"), hashed)
        project = os.path.join(self.home, "access.toml")
        with open(project, "w") as f:
            f.write('[[tunnels]]\nprotocol = "http"\nlocal_port = %d\nbasic_auth = ["%s", "dave:plain"]\n'
                    'allow_cidr = ["127.0.0.1/32", "::ffff:127.0.0.3/128"]\n' % (port, hashed))
        check = subprocess.run([ORVANTIS, "up", "--check", project], capture_output=True, check=True).stdout.decode()
        self.assertIn("mật khẩu (2 người dùng), chỉ cho phép 2 dải IP", check)
        self.assertNotIn("s3cret", check)
        t = self.tunnel("up", project)
        cases = [  # source, user:password, status
            ("127.0.0.1", "carol:s3cret", 200),
            ("127.0.0.1", "carol:s3cre", 401),
            ("127.0.0.1", "dave:plain", 200),
            ("127.0.0.2", "carol:s3cret", 403),
            ("127.0.0.3", "carol:s3cret", 200),  # the mapped form allows 127.0.0.3
        ]
        for source, user_password, status in cases:
            got, head, _ = get(t, source, "/", ("Authorization: " + basic(user_password),))
            self.assertEqual(got, status, (source, user_password, head))

    def test_http2_is_refused_where_requests_are_judged(self):
        # Passed through, its frames would carry requests past the password.
        echo = type("E", (Echo,), {"accepted": 0})
        t = self.tunnel("http", str(self.tcp_server(echo)), "--basic-auth", "alice:pw1", "--inspect-port", "0")
        settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        goaway = b"\x00\x00\x08\x07\x00\x00\x00\x00\x00" + b"\x00\x00\x00\x00" + b"\x00\x00\x00\x0d"
        self.assertEqual(request(t, "127.0.0.1", H2_PREFACE + settings), settings + goaway)  # HTTP_1_1_REQUIRED
        url = "http://%s:%d/x" % (t.host, t.port)
        for user in ([], ["-u", "alice:wrong"]):
            rc, out, err = curl("--http2-prior-knowledge", *user, url)
            self.assertNotEqual(rc, 0, (user, out, err))
            self.assertNotIn("PRI", out)
        self.assertEqual(echo.accepted, 0)
        listed = harness.Stack._wait(lambda: json.loads(harness.http_call(self.inspector(t) + "/api/requests")[2]),
                                     lambda j: len(j["items"]) >= 3)
        self.assertEqual({(r["method"], r["path"], r.get("refused")) for r in listed["items"]}, {("PRI", "*", "http2")})
        metrics = harness.http_call(self.inspector(t) + "/metrics")[2].decode()
        self.assertRegex(metrics, r'orvantis_access_refused_total\{tunnel_id="[^"]+",reason="http2"\} 3')
        self.assertEqual(t.output().count("reason=http2"), 1)  # one warning a minute

    def test_address_rules_on_http_ignore_forwarded_headers(self):
        handler, port = self.origin()
        t = self.tunnel("http", str(port), "--allow-cidr", "127.0.0.0/8", "--deny-cidr", "127.0.0.2", "--no-inspect")
        self.assertEqual(get(t, "127.0.0.1")[0], 200)
        status, head, answer = get(t, "127.0.0.2", "/", ("X-Forwarded-For: 127.0.0.1", "Forwarded: for=127.0.0.1"))
        self.assertEqual(status, 403, head)
        self.assertIn("Không được phép truy cập".encode(), answer)
        self.assertEqual(len(handler.seen), 1)

    def test_tcp_deny_resets_before_the_service_is_dialled(self):
        handler = type("E", (Echo,), {"accepted": 0})
        port = self.tcp_server(handler)
        t = self.tunnel("tcp", str(port), "--deny-cidr", "127.0.0.2/32")
        with socket.create_connection((t.host, t.port), timeout=harness.GUARD_SECS, source_address=("127.0.0.1", 0)) as s:
            s.sendall(b"hello")
            self.assertEqual(s.recv(5), b"hello")
        self.assertEqual(request(t, "127.0.0.2", b"hello"), b"")
        self.assertEqual(handler.accepted, 1)

    def test_limits_per_visitor_address(self):
        handler, port = self.origin()
        t = self.tunnel("http", str(port), "--rate-limit", "2/m", "--no-inspect")
        self.assertEqual([get(t, "127.0.0.1")[0] for _ in range(2)], [200, 200])
        status, head, _ = get(t, "127.0.0.1")
        self.assertEqual(status, 429, head)
        self.assertIn("Retry-After: ", head)
        self.assertGreaterEqual(int(head.split("Retry-After: ")[1].split("\r\n")[0]), 1)
        self.assertEqual(get(t, "127.0.0.2")[0], 200)  # the other address is unaffected

        echo = type("E", (Echo,), {"accepted": 0})
        tcp = self.tunnel("tcp", str(self.tcp_server(echo)), "--max-conns-per-ip", "1")
        held = socket.create_connection((tcp.host, tcp.port), timeout=harness.GUARD_SECS,
                                        source_address=("127.0.0.1", 0))
        self.addCleanup(held.close)
        held.sendall(b"a")
        self.assertEqual(held.recv(1), b"a")
        self.assertEqual(request(tcp, "127.0.0.1", b"b"), b"")  # a second stream of the same address
        with socket.create_connection((tcp.host, tcp.port), timeout=harness.GUARD_SECS,
                                      source_address=("127.0.0.2", 0)) as other:
            other.sendall(b"c")
            self.assertEqual(other.recv(1), b"c")

    def udp_service(self, port=0):
        """A UDP echo service on 127.0.0.1 (on `port`, else any); the payloads it was sent, in order."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", port))
        seen = []

        def serve_echo():
            while True:
                try:
                    data, sender = sock.recvfrom(65536)
                except OSError:
                    return
                seen.append(data)
                sock.sendto(data, sender)

        threading.Thread(target=serve_echo, daemon=True).start()
        self.addCleanup(sock.close)
        return seen, sock.getsockname()[1]

    def udp_visitor(self, source):
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((source, 0))
        sock.settimeout(harness.GUARD_SECS)
        self.addCleanup(sock.close)
        return sock

    def test_udp_address_rules_drop_a_refused_peer(self):
        cases = [
            ("allow list", ["--allow-cidr", "127.0.0.1/32"], "chỉ cho phép 1 dải IP"),
            ("deny list", ["--deny-cidr", "::ffff:127.0.0.2/128"], "chặn 1 dải IP"),
        ]
        for name, rules, summary in cases:
            with self.subTest(name):
                seen, port = self.udp_service()
                t = self.tunnel("udp", str(port), "--api-port", "0", *rules)
                self.assertIn("Auth: none + " + summary, t.output())
                refused, allowed = self.udp_visitor("127.0.0.2"), self.udp_visitor("127.0.0.1")
                # The Edge relays the two in the order it got them: the refused
                # peer's datagrams are judged before the allowed one's echo.
                for payload in (b"from-2a", b"from-2b"):
                    refused.sendto(payload, (t.host, t.port))
                allowed.sendto(b"from-1", (t.host, t.port))
                self.assertEqual(allowed.recv(65536), b"from-1")
                self.assertEqual(seen, [b"from-1"])
                refused.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    refused.recv(65536)  # no echo came back
                api = t.output().split("API cục bộ: ")[1].split("/api/tunnels")[0]
                metrics = harness.http_call(api + "/metrics")[2].decode()
                self.assertRegex(metrics, r'orvantis_access_refused_total\{tunnel_id="[^"]+",reason="address"\} 1\b')
                self.assertEqual(t.output().count("reason=address"), 1)  # one warning a minute

    def test_udp_entry_rules_apart_from_a_tcp_entry_of_the_same_port(self):
        # The TCP service's port first (another test may hold that TCP port), then UDP on the same number.
        tcp_echo = type("E", (Echo,), {"accepted": 0})
        for _ in range(20):
            server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), tcp_echo)
            port = server.server_address[1]
            try:
                seen, _ = self.udp_service(port)
                break
            except OSError:
                server.server_close()
        else:
            self.fail("no port free for both TCP and UDP")
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        project = os.path.join(self.home, "udp-access.toml")
        with open(project, "w") as f:
            f.write('[[tunnels]]\nprotocol = "tcp"\nlocal_port = %d\n[[tunnels]]\nprotocol = "udp"\n'
                    'local_port = %d\ndeny_cidr = "127.0.0.2"\n' % (port, port))
        t = self.tunnel("up", project)
        udp_port = int(re.search(r"\] udp://[^ ]+:(\d+)", t.output()).group(1))
        tcp_port = int(re.search(r"\] tcp://[^ ]+:(\d+)", t.output()).group(1))
        refused, allowed = self.udp_visitor("127.0.0.2"), self.udp_visitor("127.0.0.1")
        refused.sendto(b"from-2", (t.host, udp_port))
        allowed.sendto(b"from-1", (t.host, udp_port))
        self.assertEqual(allowed.recv(65536), b"from-1")
        self.assertEqual(seen, [b"from-1"])
        # The TCP tunnel of the same port has no rules: 127.0.0.2 gets through.
        with socket.create_connection((t.host, tcp_port), timeout=harness.GUARD_SECS,
                                      source_address=("127.0.0.2", 0)) as s:
            s.sendall(b"tcp")
            self.assertEqual(s.recv(3), b"tcp")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
