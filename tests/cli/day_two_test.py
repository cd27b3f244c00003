"""The real program through a dev Edge that wants a token: token files, a
service unit that authenticates without the token on its command line, a
graceful stop that lets a download finish, reloads of `up`'s project file,
`orvantis status` and POST /api/reload.

Usage: day_two_test.py --orvantis PATH --edge PATH
"""

import hashlib
import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

ORVANTIS, EDGE, OUT = harness.parse_args(sys.argv)
TOKEN = "orv_live_day-two-secret"
READY = "  Nhấn Ctrl+C"
STOPPING = "[Orvantis] Đang ngắt kết nối an toàn..."
DOWNLOAD = 20 * 1024 * 1024


class Download(harness.TcpService):
    """A local TCP service that sends the same 20 MiB to every visitor, then closes."""

    def __init__(self):
        self.data = hashlib.sha256(b"seed").digest() * (DOWNLOAD // 32)
        super().__init__(lambda conn: conn.sendall(self.data))


def read_exactly(sock, size):
    got = bytearray()
    while len(got) < size:
        chunk = sock.recv(min(1 << 20, size - len(got)))
        if not chunk:
            break
        got += chunk
    return bytes(got)


def echo_through(address, payload=b"ping through the tunnel"):
    host, port = address.removeprefix("tcp://").rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as visitor:
        visitor.sendall(payload)
        return read_exactly(visitor, len(payload))


class World:
    """One dev Edge that accepts only TOKEN, and a home folder for the client."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="orvantis-day-two-")
        self.home = self.dir.name
        cert = os.path.join(self.home, "edge.pem")
        self.edge, self.edge_addr, self.admin_addr = harness.start_edge(EDGE, cert, ["--token", TOKEN])
        self.env = dict(os.environ, SSL_CERT_FILE=cert, HOME=self.home, XDG_CONFIG_HOME=self.home,
                        ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1", ORVANTIS_EDGE_ADDR=self.edge_addr)
        for name in ("ORVANTIS_TOKEN", "ORVANTIS_TOKEN_FILE", "SPDLOG_LEVEL"):
            self.env.pop(name, None)
        self.procs = []

    def start(self, args, env=None):
        proc = subprocess.Popen([ORVANTIS, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(self.env, **(env or {})), cwd=self.home)
        self.procs.append(proc)
        return proc, harness.LineReader(proc.stdout), harness.LineReader(proc.stderr)

    def run(self, args, env=None, stdin=b""):
        return subprocess.run([ORVANTIS, *args], input=stdin, capture_output=True, env=dict(self.env, **(env or {})),
                              cwd=self.home, timeout=harness.GUARD_SECS)

    def sessions(self):
        """The dev Edge's live sessions: {session id: [tunnel ids]}."""
        host, port = self.admin_addr.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as conn:
            conn.sendall(b"sessions\n")
            out = {}
            with conn.makefile("rb") as reader:
                while line := reader.readline().decode():
                    words = line.split()
                    if words[0] == "ok":
                        break
                    out[words[1]] = [] if words[2] == "-" else words[2].split(",")
            return out

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.home, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def close(self):
        for proc in [*self.procs, self.edge]:
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=harness.GUARD_SECS)
        self.dir.cleanup()


def tcp_address(proc_out):
    """The public address of the first tunnel in the banner."""
    line = proc_out.wait_for("  [TCP] tcp://")
    return line.split()[0]


class TokenSources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.world = World()
        cls.echo = harness.TcpService(harness.echo)

    @classmethod
    def tearDownClass(cls):
        cls.world.close()
        cls.echo.close()

    def connect_with(self, global_args, env):
        proc, out, err = self.world.start([*global_args, "tcp", str(self.echo.port)], env)
        out.wait_for(READY)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)
        return err.rest()

    def test_token_file_and_variable_authenticate(self):
        path = self.world.write("token", TOKEN + "\n")
        for global_args, env in ((["--token-file", path], {}), ([], {"ORVANTIS_TOKEN_FILE": path}),
                                 # the file beats ORVANTIS_TOKEN, as an option beats its variable
                                 (["--token-file", path], {"ORVANTIS_TOKEN": "wrong"})):
            with self.subTest(args=global_args, env=env):
                stderr = self.connect_with(global_args, env)
                self.assertFalse(any("Cảnh báo" in line for line in stderr), stderr)

    def test_readable_by_others_gets_a_warning(self):
        path = self.world.write("open-token", TOKEN + "\r\n", 0o644)
        stderr = "".join(self.connect_with(["--token-file", path], {}))
        self.assertIn("[Orvantis] Cảnh báo: tệp token '%s' có thể được người dùng khác đọc" % path, stderr)
        self.assertNotIn(TOKEN, stderr)

    def test_unusable_files_are_named_errors(self):
        cases = [("missing", None, "không đọc được tệp token"),
                 ("empty", "\n\n", "không chứa token"),
                 ("two-lines", TOKEN + "\nsecond\n", "chứa ký tự điều khiển"),
                 ("huge", "x" * (64 * 1024), "quá lớn")]
        for name, content, expected in cases:
            with self.subTest(name):
                path = os.path.join(self.world.home, name)
                if content is not None:
                    self.world.write(name, content)
                done = self.world.run(["--token-file", path, "tcp", str(self.echo.port)])
                stderr = done.stderr.decode()
                self.assertEqual(done.returncode, 1, stderr)
                self.assertTrue(stderr.startswith("Error: "), stderr)
                self.assertIn("'%s'" % path, stderr)
                self.assertIn(expected, stderr)
                self.assertNotIn(TOKEN, stderr)


class ServiceUnit(unittest.TestCase):
    def setUp(self):
        self.world = World()
        self.echo = harness.TcpService(harness.echo)
        self.addCleanup(self.world.close)
        self.addCleanup(self.echo.close)
        self.config = self.world.write("orvantis.toml", '[[tunnels]]\nprotocol = "tcp"\nlocal_port = %d\n'
                                       % self.echo.port)

    def exec_start(self):
        unit = os.path.join(self.world.home, "systemd", "user", "orvantis.service")
        with open(unit, encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn(TOKEN, text)
        line = next(line for line in text.splitlines() if line.startswith("ExecStart="))
        return shlex.split(line.removeprefix("ExecStart="))

    def test_install_with_token_writes_a_unit_that_authenticates(self):
        done = self.world.run(["--token", TOKEN, "service", "install", "--config", self.config])
        stdout = done.stdout.decode()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("Token đã được lưu vào ", stdout)
        self.assertNotIn(TOKEN, stdout)
        args = self.exec_start()
        saved = args[args.index("--token-file") + 1]
        self.assertEqual(os.stat(saved).st_mode & 0o777, 0o600)
        with open(saved, encoding="utf-8") as f:
            self.assertEqual(f.read(), TOKEN)

        # What systemd would start, with no token anywhere but the saved file.
        proc, out, _ = self.world.start(args[1:])
        self.assertEqual(echo_through(tcp_address(out)), b"ping through the tunnel")
        proc.terminate()
        self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)

        done = self.world.run(["service", "uninstall", "--config", self.config])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(os.path.exists(saved))

    def test_install_with_token_file_names_that_file(self):
        path = self.world.write("my-token", TOKEN)
        done = self.world.run(["--token-file", path, "service", "install", "--config", self.config])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertNotIn("Token đã được lưu", done.stdout.decode())
        args = self.exec_start()
        self.assertEqual(args[args.index("--token-file") + 1], path)


class GracefulStop(unittest.TestCase):
    """A 20 MiB download through a tcp tunnel while the client is told to stop."""

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        cls.service = Download()

    @classmethod
    def tearDownClass(cls):
        cls.world.close()
        cls.service.close()

    def start(self, *extra):
        proc, out, _ = self.world.start(["--token", TOKEN, "tcp", str(self.service.port), *extra])
        host, port = tcp_address(out).rsplit(":", 1)
        out.wait_for(READY)
        return proc, out, (host, int(port))

    def begin_download(self, address):
        visitor = socket.create_connection(address, timeout=harness.GUARD_SECS)
        first = read_exactly(visitor, 1024 * 1024)
        self.assertEqual(len(first), 1024 * 1024)
        return visitor, first

    def test_first_signal_lets_the_download_finish(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                # A slow machine may need more than the default 10 s for the rest of the download.
                proc, out, address = self.start("--drain-timeout", "120")
                visitor, first = self.begin_download(address)
                seen = self.service.connections
                proc.send_signal(sig)
                out.wait_for(STOPPING)
                # New visitors are refused (closed or reset) while the download drains.
                with socket.create_connection(address, timeout=harness.GUARD_SECS) as late:
                    try:
                        self.assertEqual(late.recv(1), b"")
                    except ConnectionResetError:
                        pass
                rest = read_exactly(visitor, DOWNLOAD - len(first))
                visitor.close()
                self.assertEqual(hashlib.sha256(first + rest).digest(), hashlib.sha256(self.service.data).digest())
                self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)
                self.assertEqual(self.service.connections, seen)

    def test_second_signal_ends_at_once(self):
        proc, out, address = self.start("--drain-timeout", "600")
        visitor, _ = self.begin_download(address)  # and reads no more: the drain would last
        proc.send_signal(signal.SIGTERM)
        out.wait_for(STOPPING)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)
        visitor.close()
        self.assertEqual(out.rest().count(STOPPING + "\n"), 0, "the notice is printed once")

    def test_drain_ends_at_its_time_out(self):
        proc, out, address = self.start("--drain-timeout", "1")
        visitor, _ = self.begin_download(address)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)
        visitor.close()

    def test_idle_client_stops_at_once(self):
        proc, _, _ = self.start("--drain-timeout", "600")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=harness.GUARD_SECS), 0)


HTTP_ENTRY = '[[tunnels]]\nprotocol = "http"\nlocal_port = %d\n'
TCP_ENTRY = '[[tunnels]]\nprotocol = "tcp"\nlocal_port = %d\n'


class Reload(unittest.TestCase):
    """`up` with an HTTP tunnel and its API, edited while it runs."""

    @classmethod
    def setUpClass(cls):
        cls.world = World()
        cls.web = harness.LocalService()
        cls.echo = harness.TcpService(harness.echo)
        cls.head = "inspect_port = 0\n" + HTTP_ENTRY % cls.web.port
        cls.config = cls.world.write("orvantis.toml", cls.head)
        cls.proc, cls.out, cls.err = cls.world.start(["--token", TOKEN, "up", "--api-port", "0"])
        cls.api = "http://127.0.0.1:" + cls.out.wait_for("[Orvantis] API cục bộ: http://127.0.0.1:").split("/")[0]
        cls.out.wait_for(READY)

    @classmethod
    def tearDownClass(cls):
        cls.world.close()
        cls.web.close()
        cls.echo.close()

    def tunnels(self):
        return harness.Stack._wait(lambda: json.loads(harness.http_call(self.api + "/api/tunnels")[2]),
                                   lambda j: j["connection"] == "connected")

    def public_get(self, path):
        url = next(t["public_url"] for t in self.tunnels()["tunnels"] if t["protocol"] == "http")
        status, _, _ = harness.http_call(url + path)
        self.assertEqual(status, 200)
        return self.web.received[-1][2]

    def reload_api(self, headers=None, method="POST"):
        status, _, body = harness.http_call(self.api + "/api/reload", method, b"",
                                            {"X-Orvantis-Inspector": "1", **(headers or {})}
                                            if headers is not None else {})
        return status, body

    def test_1_header_edit_keeps_the_session(self):
        self.assertNotIn("X-Env", self.public_get("/before"))
        before = self.world.sessions()
        self.world.write("orvantis.toml", self.head + 'request_header_add = "X-Env: dev"\n')
        self.proc.send_signal(signal.SIGHUP)
        line = self.out.wait_for("[Orvantis] Đã đọc lại orvantis.toml: ")
        self.assertIn("đổi cài đặt dịch vụ cục bộ của 1 tunnel", line)
        self.assertEqual(self.public_get("/after")["X-Env"], "dev")
        self.assertEqual(self.world.sessions(), before, "no new hello at the Edge")
        self.assertIsNone(self.proc.poll())

    def test_2_status_shows_the_running_client(self):
        port = self.api.rsplit(":", 1)[1]
        done = self.world.run(["status", "--api-port", port, "--json"])
        self.assertEqual(done.returncode, 0, done.stderr)
        report = json.loads(done.stdout)
        self.assertEqual(report["connection"], "connected")
        self.assertEqual(report["edge_addr"], self.world.edge_addr)
        self.assertEqual([report["session_id"]], list(self.world.sessions()))
        self.assertEqual([t["local_target"] for t in report["tunnels"]], ["127.0.0.1:%d" % self.web.port])
        for key in ("rtt_ms", "open_connections", "bytes_in", "bytes_out"):
            self.assertIn(key, report)
        self.assertGreater(report["bytes_out"], 0)

        text = self.world.run(["status", "--api-port", port]).stdout.decode()
        self.assertIn(report["tunnels"][0]["public_url"], text)
        self.assertIn("Phiên      : %s (đã kết nối)" % report["session_id"], text)

    def test_3_reload_api_guards(self):
        for headers, method, expected in ((None, "POST", 403), ({"Origin": "http://evil.example"}, "POST", 403),
                                          ({}, "GET", 405)):
            with self.subTest(headers=headers, method=method):
                self.assertEqual(self.reload_api(headers, method)[0], expected)
        status, _, _ = harness.http_call(self.api + "/api/reload", "POST", b"",
                                         {"X-Orvantis-Inspector": "1", "Host": "evil.example"})
        self.assertEqual(status, 403)

    def new_connection_serves(self, before, count):
        """A new session at the Edge replaces the old one, and the client lists `count` tunnels on it."""
        self.assertTrue(harness.eventually(
            lambda: len(self.world.sessions()) == 1 and self.world.sessions().keys() != before.keys()),
            self.world.sessions())
        return harness.Stack._wait(self.tunnels, lambda j: len(j["tunnels"]) == count)["tunnels"]

    def test_4_added_tunnel_moves_to_a_new_connection(self):
        before = self.world.sessions()
        self.world.write("orvantis.toml", self.head + 'request_header_add = "X-Env: dev"\n' + TCP_ENTRY % self.echo.port)
        self.proc.send_signal(signal.SIGHUP)
        self.assertIn("thêm 1, bỏ 0 tunnel", self.out.wait_for("[Orvantis] Đã đọc lại orvantis.toml: "))
        tunnels = self.new_connection_serves(before, 2)
        tcp_url = next(t["public_url"] for t in tunnels if t["protocol"] == "tcp")
        self.assertEqual(echo_through(tcp_url), b"ping through the tunnel")
        self.assertEqual(self.public_get("/both")["X-Env"], "dev")
        metrics = harness.http_call(self.api + "/metrics")[2].decode()
        self.assertIn("\norvantis_reconnects_total 0\n", metrics, "a reload is not a reconnect")
        self.assertIn('\norvantis_connect_attempts_total{result="ok"} 2\n', metrics)

    def test_5_broken_file_keeps_the_running_settings(self):
        before = self.world.sessions()
        self.world.write("orvantis.toml", "[[tunnels]\nprotocol = \n")
        self.proc.send_signal(signal.SIGHUP)
        line = self.out.wait_for("")
        while "không tải lại được orvantis.toml" not in line:
            line = self.out.wait_for("")
        self.assertIn("ERROR", line.upper())
        expected = self.world.run(["up", "--check"]).stderr.decode().removeprefix("Error: ").splitlines()[0]
        self.assertIn(expected, line)
        status, body = self.reload_api({})
        self.assertEqual(status, 422, body)
        self.assertEqual(self.public_get("/still")["X-Env"], "dev")
        self.assertEqual(self.world.sessions(), before)
        self.assertIsNone(self.proc.poll())

    def test_6_reload_through_the_api(self):
        before = self.world.sessions()
        self.world.write("orvantis.toml", self.head)
        status, body = self.reload_api({})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"ok": True, "message": "Đã đọc lại orvantis.toml: thêm 0, bỏ 1 tunnel; "
                                            "mở kết nối mới tới Edge (kết nối cũ đóng khi kết nối mới đã sẵn sàng)."})
        self.assertEqual([t["protocol"] for t in self.new_connection_serves(before, 1)], ["http"])
        self.assertNotIn("X-Env", self.public_get("/plain"))


class StatusWithoutClient(unittest.TestCase):
    def test_nothing_running_is_an_error(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        world = World()
        self.addCleanup(world.close)
        done = world.run(["status", "--api-port", str(port)])
        self.assertEqual(done.returncode, 1)
        self.assertTrue(done.stderr.decode().startswith(
            "Error: Không đọc được Orvantis đang chạy tại http://127.0.0.1:%d" % port), done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
