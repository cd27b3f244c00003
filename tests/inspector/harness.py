"""A dev Edge, a local web service and `orvantis http` as real processes on
loopback, for the inspector's API and browser tests.

Waits are bounded by generous guards (a missing line fails the test after a
minute); nothing asserts on timing.
"""

import http.client
import json
import os
import queue
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

GUARD_SECS = 60
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


def chromium(profile, window="1500,950"):
    """Headless Chromium (Debian's, through its driver) with a profile of its own."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=" + window, "--lang=vi"]:
        options.add_argument(flag)
    return webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)


def eventually(predicate, timeout=GUARD_SECS, step=0.1):
    """True as soon as `predicate` holds, False once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)  # check-tests: allow fixed-sleep (the poll step of eventually itself)
    return True


class LineReader:
    """Collects a child's standard output line by line."""

    def __init__(self, stream):
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.put(raw.decode("utf-8", "replace"))
        self.lines.put(None)

    def text(self):
        """Everything printed so far, the lines not waited for included."""
        while not self.lines.empty():
            line = self.lines.get()
            if line is not None:
                self.seen.append(line)
        return "".join(self.seen)

    def wait_line(self, match, what):
        """The first value of `match(line)` that is not None (after the lines already read)."""
        deadline = time.monotonic() + GUARD_SECS
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=1)
            except queue.Empty:
                continue
            if line is None:
                break
            self.seen.append(line)
            found = match(line.rstrip("\n"))
            if found is not None:
                return found
        raise AssertionError("no %s; got:\n%s" % (what, "".join(self.seen)))

    def wait_for(self, prefix):
        """The rest of the first line starting with `prefix` (after those already read)."""
        return self.wait_line(lambda line: line[len(prefix):] if line.startswith(prefix) else None,
                              "line starting with %r" % prefix)

    def wait_event(self, message):
        """The first JSON event (--log-format json) with this message, as a dict."""
        def match(line):
            if not line.startswith("{"):
                return None
            event = json.loads(line)
            return event if event.get("message") == message else None
        return self.wait_line(match, "event %r" % message)

    def rest(self):
        """Every line up to the end of the stream (after those already read)."""
        lines = []
        while True:
            line = self.lines.get(timeout=GUARD_SECS)
            if line is None:
                return lines
            self.seen.append(line)
            lines.append(line)


class LocalService:
    """The user's web service: JSON answers, and a record of what reached it."""

    def __init__(self):
        self.received = []  # (method, path, headers dict, body bytes)
        self.peers = []  # the connection each request came on, in the same order
        self.big_header = ""
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _answer(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                service.received.append((self.command, self.path, dict(self.headers.items()), body))
                service.peers.append(self.client_address)
                status, headers, payload = service.answer(self.command, self.path, body)
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(payload)

            do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = _answer

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def answer(self, method, path, body):
        if path.startswith("/big"):
            headers = [("Content-Type", "text/plain")]
            if self.big_header:
                headers.append(("X-Pad", self.big_header))
            return 200, headers, b"d" * (128 * 1024)
        if path.startswith("/missing"):
            return 404, [("Content-Type", "application/json")], b'{"error":"not found"}'
        reply = {"method": method, "path": path}
        if body:
            try:
                reply["received"] = json.loads(body)
            except ValueError:
                reply["received_bytes"] = len(body)
        status = 201 if method == "POST" else 200
        return status, [("Content-Type", "application/json; charset=utf-8")], json.dumps(reply).encode()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class TcpService:
    """A local TCP service on 127.0.0.1 that runs `serve(conn)` for each connection, in a thread of its own."""

    def __init__(self, serve):
        self.serve = serve
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        with conn:
            try:
                self.serve(conn)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def echo(conn):
    """Sends back what the connection gets, until it ends."""
    while data := conn.recv(65536):
        conn.sendall(data)


def http_call(url, method="GET", body=None, headers=None):
    """(status, headers, body bytes); header names go out as written."""
    parts = urllib.parse.urlsplit(url)
    path = (parts.path or "/") + ("?" + parts.query if parts.query else "")
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=GUARD_SECS)
    try:
        conn.request(method, path, body=body, headers=dict(headers or {}))
        response = conn.getresponse()
        return response.status, response.headers, response.read()
    finally:
        conn.close()


def promtool_check(text):
    """(status, findings) of `promtool check metrics` on one scrape."""
    result = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                            timeout=GUARD_SECS)
    return result.returncode, (result.stdout + result.stderr).decode()


HAR_VALIDATE = """
const data = JSON.parse(require('fs').readFileSync(0, 'utf8'));
require('har-validator').har(data).then(() => console.log('[]'), (e) => console.log(JSON.stringify(e.errors || [String(e)])));
"""


def har_findings(body):
    """What Debian's HAR 1.2 schema validator (node-har-validator) finds wrong
    in an export: an empty list when it is valid."""
    env = dict(os.environ, NODE_PATH="/usr/share/nodejs")
    result = subprocess.run(["/usr/bin/node", "-e", HAR_VALIDATE], input=body, capture_output=True, env=env,
                            timeout=GUARD_SECS)
    if result.returncode != 0:
        return [result.stderr.decode("utf-8", "replace")]
    return json.loads(result.stdout)


PROCESS_SERIES = ["process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
                  "process_start_time_seconds"]


def process_series(text):
    """{name: value} of the process series and the build info in a scrape."""
    out = {}
    for line in text.splitlines():
        name, _, value = line.partition(" ")
        if name in PROCESS_SERIES or name.startswith("orvantis_build_info{"):
            out[name] = float(value)
    return out


def check_process_series(case, scrape, server_port, work, spawned, os_name="linux"):
    """The process series of `scrape()` (a process started within `spawned`,
    a (before, after) pair of wall times, serving on `server_port`): there,
    valid for promtool, and moving as the process works: descriptors with
    connections held open, CPU with `work()`."""
    text = scrape()
    status, findings = promtool_check(text)
    case.assertEqual(status, 0, findings)
    values = process_series(text)
    build = 'orvantis_build_info{version="0.1.0",os="%s"}' % os_name
    case.assertEqual(sorted(values), sorted(PROCESS_SERIES + [build]))
    case.assertGreater(values["process_resident_memory_bytes"], 1 << 20)
    case.assertGreaterEqual(values["process_start_time_seconds"], spawned[0] - 1)
    case.assertLessEqual(values["process_start_time_seconds"], spawned[1] + 1)

    # The count to add to: once it holds still, as connections of earlier work
    # (a visitor's local socket, a closing keep-alive) may still be ending.
    seen = []

    def settled():
        seen.append(process_series(scrape())["process_open_fds"])
        return len(seen) >= 3 and seen[-1] == seen[-2] == seen[-3]
    case.assertTrue(eventually(settled), f"the descriptor count settles: {seen[-10:]}")
    held = [socket.create_connection(("127.0.0.1", server_port), timeout=GUARD_SECS) for _ in range(20)]
    try:
        case.assertTrue(eventually(lambda: process_series(scrape())["process_open_fds"] >= seen[-1] + 20),
                        "each held connection is a descriptor")
        during = process_series(scrape())["process_open_fds"]
    finally:
        for conn in held:
            conn.close()
    case.assertTrue(eventually(lambda: process_series(scrape())["process_open_fds"] <= during - 20),
                    "and is given back when it closes")

    cpu = process_series(scrape())["process_cpu_seconds_total"]
    case.assertTrue(eventually(lambda: work() or process_series(scrape())["process_cpu_seconds_total"] > cpu),
                    "work costs CPU")


def stop_all(procs):
    """Ends helper processes: their standard input closed first (servers that wait on it), then terminated."""
    for proc in procs:
        if proc.stdin:
            proc.stdin.close()
        proc.terminate()
        proc.wait(timeout=GUARD_SECS)


def start_edge(edge, cert, edge_args=()):
    """A dev Edge on a free loopback port: (process, its address, its admin address)."""
    proc = subprocess.Popen([edge, "--listen", "127.0.0.1:0", "--cert-out", cert, *edge_args],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    edge_out = LineReader(proc.stdout)
    edge_addr = edge_out.wait_for("listening ").strip()
    admin_addr = edge_out.wait_for("admin ").strip()
    edge_out.wait_for("ready")
    return proc, edge_addr, admin_addr


class Stack:
    """Dev Edge + local service + `orvantis http <port> --inspect-port 0`."""

    def __init__(self, orvantis, edge, edge_args=(), global_args=(), env=None):
        self.dir = tempfile.TemporaryDirectory(prefix="orvantis-inspector-")
        self.edge = self.client = self.service = None
        try:
            self._start(orvantis, edge, edge_args, global_args, env or {})
        except BaseException:
            self.close()
            raise

    def _start(self, orvantis, edge, edge_args, global_args, extra_env):
        home = self.dir.name
        cert = os.path.join(home, "edge.pem")
        self.edge, self.edge_addr, self.admin_addr = start_edge(edge, cert, edge_args)
        self.service = LocalService()
        env = dict(os.environ, SSL_CERT_FILE=cert, HOME=home, XDG_CONFIG_HOME=home, ORVANTIS_NO_AUTO_UPDATE="1",
                   NO_COLOR="1", **extra_env)
        spawned = time.time()
        self.client = subprocess.Popen(
            [orvantis, *global_args, "--token", "dev-token", "--edge-addr", self.edge_addr, "http",
             str(self.service.port), "--inspect-port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.out = out = LineReader(self.client.stdout)
        if "json" in global_args or extra_env.get("ORVANTIS_LOG_FORMAT") == "json":  # the banner as events
            self.banner = [out.wait_event("KẾT NỐI TRỰC TUYẾN"), out.wait_event("tunnel trực tuyến")]
            self.inspector = self.banner[0]["fields"]["inspector_url"]
        else:
            self.inspector = "http://127.0.0.1:" + out.wait_for("  Inspector  : http://127.0.0.1:").strip()
            out.wait_for("  Nhấn Ctrl+C")
        self.spawned = (spawned, time.time())
        # Scripts learn the public URL from the API rather than the banner.
        self.tunnels = self.wait_json("/api/tunnels", lambda j: j["connection"] == "connected")
        self.public_url = self.tunnels["tunnels"][0]["public_url"]

    def admin(self, line):
        """One dev Edge admin command; returns its reply line."""
        host, port = self.admin_addr.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=GUARD_SECS) as conn:
            conn.sendall(line.encode() + b"\n")
            return conn.makefile("rb").readline().decode()

    def api(self, path, method="GET", body=None, headers=None):
        return http_call(self.inspector + path, method, body, headers)

    def json(self, path):
        status, _, body = self.api(path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def wait_json(self, path, ready):
        """The first answer from `path` that is `ready` (the last one when none is)."""
        return self._wait(lambda: self.json(path), ready)

    def wait_text(self, path, ready):
        return self._wait(lambda: self.api(path)[2].decode(), ready)

    @staticmethod
    def _wait(fetch, ready):
        last = [None]

        def fetched_ready():
            last[0] = fetch()
            return ready(last[0])
        eventually(fetched_ready)
        return last[0]

    def public(self, path, method="GET", body=None, headers=None):
        return http_call(self.public_url + path, method, body, headers)

    def close(self):
        for proc in (self.client, self.edge):
            if proc is None:
                continue
            proc.terminate()
            try:
                proc.wait(timeout=GUARD_SECS)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if self.service:
            self.service.close()
        self.dir.cleanup()


def parse_args(argv):
    """--orvantis PATH --edge PATH [--out DIR]"""
    args = {"--out": tempfile.gettempdir()}
    for name, value in zip(argv[1::2], argv[2::2]):
        args[name] = value
    return args["--orvantis"], args["--edge"], args["--out"]
