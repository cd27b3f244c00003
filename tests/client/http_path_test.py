"""The HTTP-aware path with real clients and origins, through the real program
and the dev Edge: bodies far past any head bound with every head option
(checksummed), every request of a keep-alive connection in the inspector,
absolute-form targets and header names with "_" against a raw recorder,
HTTP/2 (curl with prior knowledge to h2c and to a TLS origin, gRPC unary,
stream and bidi through --host-header rewrite and through nginx over TLS).

Usage: http_path_test.py --orvantis PATH --edge PATH --out DIR
"""

import hashlib
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent import futures
from http.server import BaseHTTPRequestHandler

import origins_test as origins  # noqa: E402  (also puts tests/inspector on the path)
import harness  # noqa: E402

import grpc  # noqa: E402

MIB = 1024 * 1024
EVERY_HEAD_OPTION = ["--host-header", "rewrite", "--request-header-add", "X-Env: test", "--request-header-remove",
                     "Cookie", "--response-header-add", "X-Tunnel: orvantis", "--response-header-remove", "Server",
                     "--forwarded-headers"]


def block(i):
    """The i-th MiB of a large body: different in every MiB, cheap to make."""
    return i.to_bytes(8, "big") * (MIB // 8)


class Bulk(BaseHTTPRequestHandler):
    """GET /big: 12 MiB; PUT /upload: the SHA-256 and length of the body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(12 * MIB))
        self.end_headers()
        for i in range(12):
            self.wfile.write(block(i))

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        total = 0
        while left:
            piece = self.rfile.read(min(left, MIB))
            if not piece:
                break
            digest.update(piece)
            total += len(piece)
            left -= len(piece)
        body = ("%d %s" % (total, digest.hexdigest())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class RawRecorder:
    """A TCP origin that keeps each request head exactly as it arrived and
    answers it with "ok", keeping the connection."""

    def __init__(self):
        self.heads = []
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        with conn:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    return
                data += piece
                while b"\r\n\r\n" in data:
                    head, data = data.split(b"\r\n\r\n", 1)
                    self.heads.append(head + b"\r\n\r\n")
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")

    def close(self):
        self.sock.close()


def inspector_of(tunnel):
    return "http://127.0.0.1:" + tunnel.output().split("Inspector  : http://127.0.0.1:")[1].split()[0]


def records(inspector, ready):
    fetch = lambda: json.loads(harness.http_call(inspector + "/api/requests")[2])["items"]  # noqa: E731
    return harness.Stack._wait(fetch, ready)


def curl(*args):
    done = subprocess.run(["curl", "-sS", "--max-time", str(harness.GUARD_SECS), *args], capture_output=True)
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def grpc_server():
    """A gRPC service of raw bytes: unary echo, a stream of N answers, and a
    bidi stream that answers each message."""

    def unary(request, context):
        return b"unary:" + request

    def server_stream(request, context):
        for i in range(int(request)):
            yield b"item%d" % i

    def bidi(requests, context):
        for request in requests:
            yield b"echo:" + request

    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(unary),
        "Stream": grpc.unary_stream_rpc_method_handler(server_stream),
        "Bidi": grpc.stream_stream_rpc_method_handler(bidi),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("test.Echo", handlers),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    return server, port


class HttpPath(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="orvantis-http-path-")
        cls.home = cls.tmp.name
        cls.edge = origins.Edge(cls.home)

    @classmethod
    def tearDownClass(cls):
        cls.edge.close()
        cls.tmp.cleanup()

    def tunnel(self, *args):
        t = origins.Tunnel(self.edge, self.home, list(args))
        self.addCleanup(t.close)
        return t

    def serve(self, handler):
        server = origins.serve(handler)
        server.daemon_threads = True
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        return server

    def nginx(self, server_block, *ports):
        d = tempfile.mkdtemp(dir=self.home)
        nginx = origins.Nginx(d, server_block)
        self.addCleanup(nginx.close)
        for port in ports:
            nginx.wait_port(port)

    def test_large_bodies_pass_both_ways_with_every_head_option(self):
        server = self.serve(Bulk)
        t = self.tunnel("http", str(server.server_address[1]), *EVERY_HEAD_OPTION, "--inspect-port", "0")
        conn = http.client.HTTPConnection(t.host, t.port, timeout=harness.GUARD_SECS)
        conn.request("GET", "/big", headers={"Cookie": "secret=1"})
        resp = conn.getresponse()
        got = hashlib.sha256()
        size = 0
        while True:
            piece = resp.read(MIB)
            if not piece:
                break
            got.update(piece)
            size += len(piece)
        want = hashlib.sha256(b"".join(block(i) for i in range(12))).hexdigest()
        self.assertEqual((resp.status, size, got.hexdigest()), (200, 12 * MIB, want))
        self.assertEqual(resp.getheader("X-Tunnel"), "orvantis")

        upload = 1024  # MiB
        sent = hashlib.sha256()

        def body():
            for i in range(upload):
                piece = block(i)
                sent.update(piece)
                yield piece
        conn.request("PUT", "/upload", body=body(), headers={"Content-Length": str(upload * MIB)})
        resp = conn.getresponse()
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.read().decode(), "%d %s" % (upload * MIB, sent.hexdigest()))
        conn.close()

        items = records(inspector_of(t), lambda items: len(items) >= 2)
        by_path = {i["path"]: i for i in items}
        self.assertGreater(by_path["/big"]["resp_bytes"], 12 * MIB)
        self.assertGreater(by_path["/upload"]["req_bytes"], upload * MIB)

    def test_every_request_of_a_keep_alive_connection_is_recorded(self):
        server = self.serve(origins.Recorder)
        for name, extra in [("plain copy", []), ("head option", ["--host-header", "rewrite"])]:
            with self.subTest(name):
                t = self.tunnel("http", str(server.server_address[1]), "--inspect-port", "0", *extra)
                conn = http.client.HTTPConnection(t.host, t.port, timeout=harness.GUARD_SECS)
                for path in ("/one", "/two", "/three"):
                    conn.request("GET", path)
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, 200)
                    resp.read()
                conn.close()
                inspector = inspector_of(t)
                items = records(inspector, lambda items: len(items) >= 3)
                self.assertEqual(sorted(i["path"] for i in items), ["/one", "/three", "/two"])
                self.assertEqual({i["status"] for i in items}, {200})
                self.assertTrue(all(i["req_bytes"] > 0 and i["resp_bytes"] > 0 for i in items), items)
                metrics = harness.http_call(inspector + "/metrics")[2].decode()
                self.assertIn('orvantis_http_requests_total{class="2xx"} 3\n', metrics)
                t.close()

    def test_absolute_form_and_underscore_names_reach_the_origin_cleaned(self):
        recorder = RawRecorder()
        self.addCleanup(recorder.close)
        visitor = (b"GET http://evil.example/abs?q=1 HTTP/1.1\r\nHost: pub.example\r\n"
                   b"X_Forwarded_For: 6.6.6.6\r\nX_Secret: s\r\nX-Secret: s\r\n\r\n")

        def head_of(raw):
            """The request line, and the header lines in any order."""
            lines = raw.decode().split("\r\n")
            return lines[0], sorted(line for line in lines[1:] if line)

        origin_host = "127.0.0.1:%d" % recorder.port
        cases = [
            ("no option: bytes as they were", ["--no-inspect"], None),
            ("rewrite, forwarded headers, a removal",
             ["--host-header", "rewrite", "--forwarded-headers", "--request-header-remove", "X-Secret",
              "--no-inspect"],
             ("GET /abs?q=1 HTTP/1.1",
              sorted(["Host: " + origin_host, "X-Forwarded-For: 127.0.0.1", "X-Forwarded-Proto: {scheme}",
                      "X-Forwarded-Host: evil.example",
                      'Forwarded: for=127.0.0.1;proto={scheme};host="evil.example"']))),
            ("a response option alone still cleans the request", ["--response-header-add", "X-B: 1", "--no-inspect"],
             ("GET /abs?q=1 HTTP/1.1", ["Host: evil.example", "X-Secret: s"])),
        ]
        for name, args, expected in cases:
            with self.subTest(name):
                t = self.tunnel("http", str(recorder.port), *args)
                with socket.create_connection((t.host, t.port), timeout=harness.GUARD_SECS) as s:
                    s.sendall(visitor)
                    self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))
                if expected is None:
                    self.assertEqual(recorder.heads[-1], visitor)
                else:
                    scheme = t.url.split("://")[0]
                    line, headers = expected
                    self.assertEqual(head_of(recorder.heads[-1]),
                                     (line, sorted(h.format(scheme=scheme) for h in headers)))
                t.close()

    def test_http2_prior_knowledge_to_h2c_and_to_a_tls_origin(self):
        d = tempfile.mkdtemp(dir=self.home)
        ca, cert, key = origins.make_pki(d)
        h2c, tls = origins.free_port(), origins.free_port()
        self.nginx(" server {\n  listen 127.0.0.1:%d http2;\n  location / { return 200 \"h2c $server_protocol\"; }\n"
                   " }\n server {\n  listen 127.0.0.1:%d ssl http2;\n  ssl_certificate %s;\n"
                   "  ssl_certificate_key %s;\n  location / { return 200 \"tls $server_protocol\"; }\n }"
                   % (h2c, tls, cert, key), h2c, tls)

        t = self.tunnel("http", str(h2c), "--host-header", "rewrite", "--request-header-add", "X-A: 1",
                        "--inspect-port", "0")
        for _ in range(2):
            rc, out, err = curl("--http2-prior-knowledge", "http://%s:%d/x" % (t.host, t.port))
            self.assertEqual((rc, out), (0, "h2c HTTP/2.0"), err)
        warning = "kết nối HTTP/2 được chuyển nguyên vẹn, bỏ qua các tùy chọn phần đầu HTTP"
        self.assertTrue(harness.eventually(lambda: warning in t.output()), t.output())
        self.assertEqual(t.output().count(warning), 1, t.output())
        self.assertIn("options=--host-header, --request-header-add", t.output())
        inspector = inspector_of(t)
        items = records(inspector, lambda items: len(items) >= 2)
        self.assertEqual([(i["method"], i["path"]) for i in items], [("PRI", "*")] * 2)
        detail = json.loads(harness.http_call(inspector + "/api/requests/%d" % items[0]["id"])[2])
        self.assertEqual(detail["request"]["version"], "HTTP/2", detail)
        t.close()

        t = self.tunnel("http", "https://localhost:%d" % tls, "--origin-ca", ca, "--no-inspect")
        url = "http://%s:%d/y" % (t.host, t.port)
        self.assertEqual(curl("--http2-prior-knowledge", url)[:2], (0, "tls HTTP/2.0"))
        self.assertEqual(curl("--http1.1", url)[:2], (0, "tls HTTP/1.1"))

    def test_grpc_through_host_header_rewrite_and_to_nginx_over_tls(self):
        server, port = grpc_server()
        self.addCleanup(server.stop, None)
        d = tempfile.mkdtemp(dir=self.home)
        ca, cert, key = origins.make_pki(d)
        tls = origins.free_port()
        self.nginx(" server {\n  listen 127.0.0.1:%d ssl http2;\n  ssl_certificate %s;\n  ssl_certificate_key %s;\n"
                   "  location / { grpc_pass grpc://127.0.0.1:%d; }\n }" % (tls, cert, key, port), tls)
        cases = [
            ("h2c origin behind --host-header rewrite", [str(port), "--host-header", "rewrite", "--no-inspect"]),
            ("nginx over TLS", ["https://localhost:%d" % tls, "--origin-ca", ca, "--inspect-port", "0"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                t = self.tunnel("http", *args)
                with grpc.insecure_channel("%s:%d" % (t.host, t.port)) as channel:
                    unary = channel.unary_unary("/test.Echo/Unary")
                    stream = channel.unary_stream("/test.Echo/Stream")
                    bidi = channel.stream_stream("/test.Echo/Bidi")
                    guard = harness.GUARD_SECS
                    self.assertEqual(unary(b"x" * 100000, timeout=guard), b"unary:" + b"x" * 100000)
                    self.assertEqual(list(stream(b"5", timeout=guard)), [b"item%d" % i for i in range(5)])
                    sent = [b"m%d" % i for i in range(20)]
                    self.assertEqual(list(bidi(iter(sent), timeout=guard)), [b"echo:" + m for m in sent])
                t.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
