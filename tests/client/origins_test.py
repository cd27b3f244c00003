"""Tunnels to local services as users have them, through the real program and
the dev Edge: a dev server that refuses foreign Host headers, nginx over HTTPS
with a test CA and with the PROXY protocol, a WebSocket echo server, a static
folder under traversal attacks, Unix-socket origins, and the visitor's address.

Usage: origins_test.py --orvantis PATH --edge PATH
"""

import http.client
import json
import os
import shutil
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"


class Edge:
    """The dev Edge on loopback, shared by every test of the file."""

    def __init__(self, home):
        self.cert = os.path.join(home, "edge.pem")
        self.proc = subprocess.Popen([EDGE, "--listen", "127.0.0.1:0", "--cert-out", self.cert],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out = harness.LineReader(self.proc.stdout)
        self.addr = out.wait_for("listening ").strip()
        out.wait_for("ready")

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Tunnel:
    """`orvantis <args>` through the Edge: its public address and its output."""

    def __init__(self, edge, home, args):
        env = dict(os.environ, SSL_CERT_FILE=edge.cert, HOME=home, XDG_CONFIG_HOME=home, ORVANTIS_NO_AUTO_UPDATE="1",
                   NO_COLOR="1")
        self.proc = subprocess.Popen([ORVANTIS, "--token", "dev-token", "--edge-addr", edge.addr, *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
        self.out = harness.LineReader(self.proc.stdout)
        line = self.out.wait_for("  [")
        scheme_rest = line.split("] ", 1)[1].split("  -->  ")[0]
        self.url = scheme_rest
        self.host, port = scheme_rest.split("://", 1)[1].rsplit(":", 1)
        self.port = int(port)
        self.out.wait_for("  Nhấn Ctrl+C")

    def get(self, path, headers=None, method="GET"):
        conn = http.client.HTTPConnection(self.host, self.port, timeout=harness.GUARD_SECS)
        try:
            conn.request(method, path, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def output(self):
        """Everything printed so far (the reader keeps what it has seen)."""
        return self.out.text()

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=harness.GUARD_SECS)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class Recorder(BaseHTTPRequestHandler):
    """Answers with what it received; like a modern front-end dev server, it
    answers 403 to a Host that is not its own when `strict_host` is set."""

    protocol_version = "HTTP/1.1"
    strict_host = None
    seen = []

    def log_message(self, *args):
        pass

    def do_GET(self):
        type(self).seen.append((self.path, dict(self.headers.items()), self.client_address))
        host = self.headers.get("Host", "")
        if self.strict_host and host != self.strict_host:
            body = b"Blocked request. This host is not allowed."
            self.send_response(403)
        else:
            body = ("host=%s xff=%s xfh=%s" % (host, self.headers.get("X-Forwarded-For"),
                                              self.headers.get("X-Forwarded-Host"))).encode()
            self.send_response(200)
            self.send_header("Server", "recorder")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def serve(handler, address=("127.0.0.1", 0)):
    server = ThreadingHTTPServer(address, handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(d):
    """A CA and a server certificate for localhost and 127.0.0.1 signed by it."""
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=Origin Test CA")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
            "-subj", "/CN=localhost")
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    return ca, cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    """nginx-light on loopback with one server block of the test's own."""

    def __init__(self, d, server_block):
        self.dir = d
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write("worker_processes 1;\ndaemon off;\nmaster_process off;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log;\nevents {}\nhttp {\n access_log off;\n"
                    " client_body_temp_path %s;\n proxy_temp_path %s;\n fastcgi_temp_path %s;\n"
                    " uwsgi_temp_path %s;\n scgi_temp_path %s;\n%s\n}\n" % ((d,) * 7 + (server_block,)))
        self.proc = subprocess.Popen([NGINX, "-c", conf, "-p", d], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def wait_port(self, port):
        def up():
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        assert harness.eventually(up), open(os.path.join(self.dir, "error.log")).read()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


class Origins(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvantis-origins-")
        cls.home = cls.tmp.name
        cls.edge = Edge(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.edge.close()
        cls.tmp.cleanup()

    def serve(self, handler):
        server = serve(handler)
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def tunnel(self, *args):
        t = Tunnel(self.edge, self.home, list(args))
        self.addCleanup(t.close)
        return t

    def test_host_header_rewrite_satisfies_a_strict_dev_server(self):
        handler = type("Strict", (Recorder,), {"seen": []})
        server = self.serve(handler)
        port = server.server_address[1]
        handler.strict_host = "127.0.0.1:%d" % port
        plain = self.tunnel("http", str(port), "--no-inspect")
        self.assertEqual(plain.get("/")[0], 403)  # the public Host passes through, as before
        plain.close()
        t = self.tunnel("http", str(port), "--host-header", "rewrite", "--no-inspect")
        conn = http.client.HTTPConnection(t.host, t.port, timeout=harness.GUARD_SECS)
        for _ in range(3):  # every request of one keep-alive connection
            conn.request("GET", "/", headers={"Host": "app.example.vn"})
            resp = conn.getresponse()
            body = resp.read().decode()
            self.assertEqual(resp.status, 200, body)
            self.assertIn("xfh=app.example.vn", body)
        conn.close()

    def test_forwarded_headers_give_the_visitor_address_and_drop_forged_ones(self):
        handler = type("Rec", (Recorder,), {"seen": []})
        server = self.serve(handler)
        t = self.tunnel("http", str(server.server_address[1]), "--forwarded-headers", "--request-header-add",
                        "X-Team: web", "--request-header-remove", "Cookie", "--response-header-remove", "Server",
                        "--response-header-add", "X-Tunnel: orvantis", "--no-inspect")
        status, headers, body = t.get("/who", {"X-Forwarded-For": "6.6.6.6", "Cookie": "secret=1"})
        self.assertEqual(status, 200)
        _, seen, _ = handler.seen[-1]
        self.assertEqual(seen.get("X-Forwarded-For"), "127.0.0.1")
        self.assertEqual(seen.get("X-Forwarded-Proto"), t.url.split("://")[0])
        self.assertTrue(seen.get("Forwarded", "").startswith("for=127.0.0.1;proto="))
        self.assertEqual(seen.get("X-Team"), "web")
        self.assertNotIn("Cookie", seen)
        self.assertEqual(headers.get("X-Tunnel"), "orvantis")
        self.assertNotIn("Server", headers)

    def test_https_origin_with_a_test_ca(self):
        d = tempfile.mkdtemp(dir=self.home)
        ca, cert, key = make_pki(d)
        port = free_port()
        nginx = Nginx(d, " server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n"
                         "  location / { return 200 \"tls-ok $ssl_protocol $host\"; }\n }" % (port, cert, key))
        self.addCleanup(nginx.close)
        nginx.wait_port(port)
        target = "https://127.0.0.1:%d" % port
        cases = [
            ("verified by the given CA", ["--origin-ca", ca], 200),
            ("the name must match", ["--origin-ca", ca, "--origin-server-name", "wrong.example"], 502),
            ("not trusted without the CA", [], 502),
            ("any certificate when asked", ["--origin-insecure"], 200),
        ]
        for name, extra, want in cases:
            with self.subTest(name):
                t = self.tunnel("http", target, "--no-inspect", *extra)
                status, _, body = t.get("/", {"Host": "pub.example"})
                self.assertEqual(status, want, body)
                if want == 200:
                    self.assertTrue(body.startswith(b"tls-ok TLSv1."), body)
                else:
                    self.assertIn("502 - Dịch vụ cục bộ không phản hồi", body.decode())
                    self.assertTrue(harness.eventually(lambda: "không kết nối được tới dịch vụ cục bộ" in t.output()))
                if "--origin-insecure" in extra:
                    self.assertIn("không kiểm tra chứng chỉ", t.output())
                t.close()

    def test_replay_reaches_an_https_origin_through_the_same_tls(self):
        d = tempfile.mkdtemp(dir=self.home)
        ca, cert, key = make_pki(d)
        port = free_port()
        nginx = Nginx(d, " server {\n  listen 127.0.0.1:%d ssl;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n"
                         "  location / { return 200 \"tls-ok $request_uri\"; }\n }" % (port, cert, key))
        self.addCleanup(nginx.close)
        nginx.wait_port(port)
        t = self.tunnel("http", "https://localhost:%d" % port, "--origin-ca", ca, "--inspect-port", "0")
        inspector = "http://127.0.0.1:" + t.output().split("Inspector  : http://127.0.0.1:")[1].split()[0]
        self.assertEqual(t.get("/first")[0], 200)
        listed = harness.Stack._wait(lambda: json.loads(harness.http_call(inspector + "/api/requests")[2]),
                                     lambda j: len(j["items"]) >= 1)
        first = listed["items"][0]["id"]
        status, _, body = harness.http_call(inspector + "/api/requests/%d/replay" % first, "POST", b"",
                                            {"X-Orvantis-Inspector": "1"})
        self.assertEqual(status, 200, body)
        replayed = json.loads(harness.http_call(inspector + "/api/requests/%d" % json.loads(body)["id"])[2])
        self.assertEqual(replayed["status"], 200, replayed)

    def test_proxy_protocol_tells_nginx_the_visitor(self):
        d = tempfile.mkdtemp(dir=self.home)
        port = free_port()
        nginx = Nginx(d, " server {\n  listen 127.0.0.1:%d proxy_protocol;\n"
                         "  location / { return 200 \"$proxy_protocol_addr:$proxy_protocol_port\"; }\n }" % port)
        self.addCleanup(nginx.close)
        nginx.wait_port(port)
        for version in ("v1", "v2"):
            with self.subTest(version):
                t = self.tunnel("http", str(port), "--proxy-protocol", version, "--no-inspect")
                conn = http.client.HTTPConnection(t.host, t.port, timeout=harness.GUARD_SECS)
                conn.connect()
                local = conn.sock.getsockname()
                conn.request("GET", "/")
                resp = conn.getresponse()
                self.assertEqual(resp.status, 200)
                self.assertEqual(resp.read().decode(), "%s:%d" % local)
                conn.close()
                t.close()

    def test_tcp_tunnel_with_proxy_protocol_and_a_unix_socket(self):
        path = os.path.join(self.home, "echo.sock")
        received = []

        class Echo(socketserver.StreamRequestHandler):
            def handle(self):
                received.append(self.rfile.readline())
                self.wfile.write(self.rfile.readline())

        server = socketserver.ThreadingUnixStreamServer(path, Echo)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        t = self.tunnel("tcp", "unix:" + path, "--proxy-protocol", "v1")
        with socket.create_connection((t.host, t.port), timeout=harness.GUARD_SECS) as s:
            s.sendall(b"hello over unix\n")
            self.assertEqual(s.makefile("rb").readline(), b"hello over unix\n")
            local = s.getsockname()
        self.assertEqual(received[0], ("PROXY TCP4 %s 127.0.0.1 %d 0\r\n" % local).encode())

    def test_http_over_a_unix_socket(self):
        path = os.path.join(self.home, "app.sock")

        class UnixHttp(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

        class Handler(Recorder):
            seen = []

            def address_string(self):
                return "unix"

        server = UnixHttp(path, Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        t = self.tunnel("http", "unix:" + path, "--host-header", "rewrite", "--no-inspect")
        status, _, body = t.get("/")
        self.assertEqual(status, 200)
        self.assertIn(b"host=localhost", body)

    def test_static_folder_serves_files_and_nothing_outside(self):
        root = os.path.join(self.home, "site", "public")
        os.makedirs(os.path.join(root, "docs"))
        with open(os.path.join(root, "index.html"), "w") as f:
            f.write("<h1>trang chủ</h1>")
        with open(os.path.join(root, "docs", "a.css"), "w") as f:
            f.write("body{}")
        with open(os.path.join(self.home, "site", "secret.txt"), "w") as f:
            f.write("SECRET")
        os.symlink(os.path.join(self.home, "site", "secret.txt"), os.path.join(root, "leak.txt"))
        t = self.tunnel("http", root + "/", "--no-inspect")
        status, headers, body = t.get("/")
        self.assertEqual((status, body.decode()), (200, "<h1>trang chủ</h1>"))
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertEqual(t.get("/docs/a.css")[1]["Content-Type"], "text/css; charset=utf-8")
        self.assertEqual(t.get("/docs")[0], 301)
        self.assertEqual(t.get("/docs/")[0], 404)  # no listing unless asked
        for attack in ["/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/.%2e/secret.txt",
                       "/docs/../../secret.txt", "/%2e%2e%5csecret.txt", "/leak.txt", "//etc/passwd"]:
            with self.subTest(attack):
                status, _, body = t.get(attack)
                self.assertIn(status, (400, 404))
                self.assertNotIn(b"SECRET", body)
                self.assertNotIn(b"root:", body)
        status, headers, body = t.get("/index.html", {"Range": "bytes=0-3"})
        self.assertEqual((status, body), (206, "<h1>".encode()))

    def test_websocket_passes_intact_with_every_option(self):
        import asyncio
        import websockets
        ready = threading.Event()
        state = {}

        async def echo(ws, *_):
            async for message in ws:
                await ws.send(message)

        def run_server():
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            state["loop"] = loop
            server = loop.run_until_complete(websockets.serve(echo, "127.0.0.1", 0, max_size=None))
            state["port"] = server.sockets[0].getsockname()[1]
            ready.set()
            loop.run_forever()

        threading.Thread(target=run_server, daemon=True).start()
        self.assertTrue(ready.wait(harness.GUARD_SECS))
        self.addCleanup(lambda: state["loop"].call_soon_threadsafe(state["loop"].stop))
        t = self.tunnel("http", str(state["port"]), "--host-header", "rewrite", "--forwarded-headers",
                        "--request-header-add", "X-A: 1", "--response-header-add", "X-B: 2",
                        "--inspect-port", "0")
        inspector = "http://127.0.0.1:" + t.output().split("Inspector  : http://127.0.0.1:")[1].split()[0]
        sizes = [max(1, int(2 ** (20 * i / 999))) for i in range(1000)]

        async def client():
            async with websockets.connect("ws://%s:%d/" % (t.host, t.port), max_size=None) as ws:
                for i, n in enumerate(sizes):
                    payload = bytes((i + k) % 251 for k in range(min(n, 251))) * (n // 251 + 1)
                    payload = payload[:n]
                    await ws.send(payload)
                    self.assertEqual(await ws.recv(), payload, "message %d of %d bytes" % (i, n))

        asyncio.run(client())
        listed = harness.Stack._wait(lambda: json.loads(harness.http_call(inspector + "/api/requests")[2]),
                                     lambda j: len(j["items"]) >= 1)
        self.assertEqual([r["status"] for r in listed["items"]], [101])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
