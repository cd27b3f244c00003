#!/usr/bin/env python3
"""The Windows program under Wine, end to end, against the Linux test peers.

Run by scripts/test-windows with ORV_WINDOWS_BUILD (the cross-build folder),
ORV_LINUX_BUILD (a Linux build holding orvantis-dev-edge) and WINEPREFIX set.
Everything listens on 127.0.0.1.
"""
import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402
from wine_support import (EXE, LINUX_BUILD, WINE, Proc, eventually, fetch, start_dev_edge,  # noqa: E402
                          start_site, wine_command, wine_env, user_folder)


class HttpTunnel(unittest.TestCase):
    """`orvantis.exe http` through the dev Edge: banner, requests, inspector, Ctrl+C."""

    def test_http_tunnel_serves_requests_and_ends_on_ctrl_c(self):
        with tempfile.TemporaryDirectory() as work:
            big = os.urandom(5 * 1024 * 1024)
            page = "<h1>Xin chào từ dịch vụ cục bộ</h1>".encode()
            edge, edge_addr = start_dev_edge(work)
            site, port = start_site(work, {"index.html": page, "big.bin": big})
            spawned = time.time()
            client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                        "--creds-file", os.path.join(work, "credentials.toml"),
                                        "http", port, "--inspect-port", "0"]),
                          work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                banner = client.out()
                self.assertIn("=" * 64, banner)
                self.assertIn(f"127.0.0.1:{port}", banner)
                public = edge.wait_line_after("tunnel ", " http public ")
                self.assertEqual(fetch(f"http://{public}/"), page)
                self.assertEqual(hashlib.sha256(fetch(f"http://{public}/big.bin")).hexdigest(),
                                 hashlib.sha256(big).hexdigest())

                inspector = client.line_after("  Inspector  : ")
                records = []

                def two_recorded():
                    records[:] = json.loads(fetch(f"{inspector}/api/requests"))["items"]
                    return len(records) >= 2
                self.assertTrue(eventually(two_recorded), records)
                by_path = {r["path"]: r for r in records}
                self.assertEqual(by_path["/"]["status"], 200)
                self.assertEqual(by_path["/big.bin"]["status"], 200)
                self.assertEqual(by_path["/big.bin"]["method"], "GET")
                self.check_list_tools(inspector, public, (spawned, time.time()))

                client.interrupt()
                self.assertEqual(client.wait(timeout=30), 0, client.out() + client.err())
                self.assertIn("Đang ngắt kết nối an toàn...", client.out())
            finally:
                client.stop()
                site.stop()
                edge.stop()

    def check_list_tools(self, inspector, public, spawned):
        """Filters, the HAR export, clear and the process series, as on Linux."""
        self.assertEqual(harness.http_call(f"http://{public}/missing")[0], 404)
        self.assertTrue(eventually(lambda: json.loads(fetch(f"{inspector}/api/requests?status=4xx"))["total"] == 1))
        listed = json.loads(fetch(f"{inspector}/api/requests?path=big&method=get"))["items"]
        self.assertEqual([r["path"] for r in listed], ["/big.bin"])
        exported = fetch(f"{inspector}/api/requests.har?path=big")
        self.assertEqual(harness.har_findings(exported), [])
        har = json.loads(exported)["log"]
        self.assertEqual(har["version"], "1.2")
        self.assertEqual(len(har["entries"]), 1)
        content = har["entries"][0]["response"]["content"]
        self.assertEqual((content["size"], content["encoding"], content["_truncated"]), (5 * 1024 * 1024, "base64", True))

        harness.check_process_series(self, lambda: fetch(f"{inspector}/metrics").decode(),
                                     int(inspector.rsplit(":", 1)[1]), lambda: fetch(f"http://{public}/"), spawned,
                                     os_name="windows")

        status, _, _ = harness.http_call(f"{inspector}/api/requests", "DELETE", headers={"Origin": "http://evil.example",
                                                                                        "X-Orvantis-Inspector": "1"})
        self.assertEqual(status, 403)
        status, _, body = harness.http_call(f"{inspector}/api/requests", "DELETE", headers={"X-Orvantis-Inspector": "1"})
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(fetch(f"{inspector}/api/requests"))["items"], [])


class FolderServer(unittest.TestCase):
    """`orvantis.exe http Z:\\...\\site`: the Windows program reads every piece of a file on its blocking pool."""

    def test_whole_files_and_ranges_arrive_intact(self):
        with tempfile.TemporaryDirectory() as work:
            big = os.urandom(3 * 1024 * 1024 + 5)  # many pieces
            os.makedirs(os.path.join(work, "site"))
            with open(os.path.join(work, "site", "big.bin"), "wb") as f:
                f.write(big)
            edge, edge_addr = start_dev_edge(work)
            folder = "Z:" + os.path.join(work, "site").replace("/", "\\")
            client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                        "--creds-file", os.path.join(work, "credentials.toml"),
                                        "http", folder, "--no-inspect"]),
                          work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                public = edge.wait_line_after("tunnel ", " http public ")
                self.assertEqual(hashlib.sha256(fetch(f"http://{public}/big.bin")).hexdigest(),
                                 hashlib.sha256(big).hexdigest())
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                request = urllib.request.Request(f"http://{public}/big.bin", headers={"Range": "bytes=70000-2500000"})
                with opener.open(request, timeout=30) as response:
                    self.assertEqual(response.status, 206)
                    self.assertEqual(response.read(), big[70000:2500001])
            finally:
                client.stop()
                edge.stop()


class KeepAliveOrigin(BaseHTTPRequestHandler):
    """HTTP/1.1 with keep-alive: GET answers its path, PUT the SHA-256 of its body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self._reply(self.path.encode())

    def do_PUT(self):
        left = int(self.headers["Content-Length"])
        digest = hashlib.sha256()
        while left:
            piece = self.rfile.read(min(left, 1 << 20))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
        self._reply(digest.hexdigest().encode())


class HttpPathWithAHeadOption(unittest.TestCase):
    """A head option under Wine: an upload past the old 1 MiB body bound, and
    every request of one keep-alive connection in the inspector."""

    def test_upload_and_keep_alive_records(self):
        server = ThreadingHTTPServer(("127.0.0.1", 0), KeepAliveOrigin)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        with tempfile.TemporaryDirectory() as work:
            edge, edge_addr = start_dev_edge(work)
            client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                        "--creds-file", os.path.join(work, "credentials.toml"),
                                        "http", str(server.server_address[1]), "--host-header", "rewrite",
                                        "--inspect-port", "0"]),
                          work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                host, port = edge.wait_line_after("tunnel ", " http public ").rsplit(":", 1)
                upload = os.urandom(3 * 1024 * 1024)
                conn = http.client.HTTPConnection(host, int(port), timeout=60)
                for path in ("/k1", "/k2", "/k3"):
                    conn.request("GET", path)
                    self.assertEqual(conn.getresponse().read(), path.encode())
                conn.request("PUT", "/upload", body=upload)
                self.assertEqual(conn.getresponse().read().decode(), hashlib.sha256(upload).hexdigest())
                conn.close()

                inspector = client.line_after("  Inspector  : ")
                records = []

                def all_recorded():
                    records[:] = json.loads(fetch(f"{inspector}/api/requests"))["items"]
                    return len(records) >= 4
                self.assertTrue(eventually(all_recorded), records)
                self.assertEqual(sorted(r["path"] for r in records), ["/k1", "/k2", "/k3", "/upload"])
                self.assertEqual({r["status"] for r in records}, {200})
                upload_record = next(r for r in records if r["path"] == "/upload")
                self.assertGreater(upload_record["req_bytes"], len(upload))
            finally:
                client.stop()
                edge.stop()
                server.shutdown()
                server.server_close()


class AccessRules(unittest.TestCase):
    """`orvantis.exe http` with a password and an allow list, visitors from 127.0.0.1 and 127.0.0.2."""

    def test_basic_auth_and_an_allow_list(self):
        with tempfile.TemporaryDirectory() as work:
            edge, edge_addr = start_dev_edge(work)
            site, port = start_site(work, {"index.html": b"ok"})
            client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                        "--creds-file", os.path.join(work, "credentials.toml"),
                                        "http", port, "--no-inspect", "--basic-auth", "alice:pw1",
                                        "--allow-cidr", "127.0.0.1/32"]),
                          work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                self.assertIn("Auth: none + mật khẩu (1 người dùng), chỉ cho phép 1 dải IP", client.out())
                host, public_port = edge.wait_line_after("tunnel ", " http public ").rsplit(":", 1)

                def get(source, authorization):
                    conn = http.client.HTTPConnection(host, int(public_port), timeout=30, source_address=(source, 0))
                    try:
                        conn.request("GET", "/", headers={"Authorization": authorization} if authorization else {})
                        resp = conn.getresponse()
                        return resp.status, resp.getheader("WWW-Authenticate"), resp.read()
                    finally:
                        conn.close()
                right = "Basic " + base64.b64encode(b"alice:pw1").decode()
                wrong = "Basic " + base64.b64encode(b"alice:pw2").decode()
                cases = [("127.0.0.1", None, 401), ("127.0.0.1", wrong, 401), ("127.0.0.1", right, 200),
                         ("127.0.0.2", right, 403)]
                for source, authorization, status in cases:
                    got, challenge, body = get(source, authorization)
                    self.assertEqual(got, status, (source, authorization, body[:200]))
                    if status == 401:
                        self.assertEqual(challenge, 'Basic realm="Orvantis", charset="UTF-8"')
                    if status == 200:
                        self.assertEqual(body, b"ok")
                self.assertNotIn("pw1", client.out() + client.err())
            finally:
                client.stop()
                site.stop()


def raw_status(public, target):
    """The status and body of one GET sent byte for byte (no client normalises the target)."""
    import socket
    host, port = public.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=30) as s:
        s.sendall(b"GET " + target.encode("latin-1") + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        reply = b""
        while chunk := s.recv(65536):
            reply += chunk
    return int(reply.split(b" ", 2)[1]), reply


class FolderTunnel(unittest.TestCase):
    """`orvantis.exe http FOLDER`: targets that mean something else to Windows reach nothing outside."""

    ATTEMPTS = ["/..%5csecret.txt", "/%2e%2e%5csecret.txt", "/a.txt%5c..%5c..%5csecret.txt",
                "/C:%5cWindows%5cwin.ini", "/C:/Windows/win.ini", "/%5c%5c%3f%5cC:%5csecret.txt",
                "/a.txt::$DATA", "/a.txt.", "/a.txt%20", "/CON", "/NUL", "/COM1.txt", "/nul%20.txt",
                "/%c0%ae%c0%ae/secret.txt", "/a.txt%00"]

    def test_windows_paths_get_400_or_404_and_nothing_outside(self):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "secret.txt"), "w") as f:
                f.write("OUTSIDE THE FOLDER")
            public_dir = os.path.join(work, "public")
            os.makedirs(public_dir)
            with open(os.path.join(public_dir, "a.txt"), "w") as f:
                f.write("inside")
            edge, edge_addr = start_dev_edge(work)
            client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                        "--creds-file", os.path.join(work, "credentials.toml"),
                                        "http", "Z:" + public_dir.replace("/", "\\"), "--no-inspect"]),
                          work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
            try:
                client.wait_for("Nhấn Ctrl+C", timeout=60)
                public = edge.wait_line_after("tunnel ", " http public ")
                self.assertEqual(raw_status(public, "/a.txt")[0], 200)
                secret_path = "/" + "".join(f"%{b:02X}" for b in os.path.join(work, "secret.txt").encode())
                for target in self.ATTEMPTS + [secret_path]:
                    status, reply = raw_status(public, target)
                    self.assertIn(status, (400, 404), target)
                    self.assertNotIn(b"OUTSIDE THE FOLDER", reply, target)
            finally:
                client.stop()
                edge.stop()


class FilesAndArguments(unittest.TestCase):
    """Paths and arguments outside the ANSI code page, and the files the program writes."""

    def test_service_install_writes_both_scripts_to_the_roaming_folder(self):
        with tempfile.TemporaryDirectory() as work:
            project = os.path.join(work, "dự án ü 漢字")
            os.makedirs(project)
            config = os.path.join(project, "orvantis.toml")
            with open(config, "w", encoding="utf-8") as f:
                f.write('[[tunnels]]\nname = "web"\nprotocol = "http"\nlocal_port = 3000\n')
            folder = user_folder("AppData/Roaming/orvantis/service")
            shutil.rmtree(folder, ignore_errors=True)
            run = subprocess.run(wine_command(["service", "install", "--config", config]), env=wine_env(),
                                 capture_output=True, timeout=120)
            out = run.stdout.decode("utf-8")
            self.assertEqual(run.returncode, 0, out + run.stderr.decode("utf-8", "replace"))
            self.assertIn("windows-task-scheduler", out)
            for name in ("orvantis-service-install.ps1", "orvantis-nssm-install.bat"):
                self.assertTrue(os.path.isfile(os.path.join(folder, name)), name)
            with open(os.path.join(folder, "orvantis-service-install.ps1"), encoding="utf-8") as f:
                script = f.read()
            # The config path reached the script intact, as Windows names it.
            self.assertIn("dự án ü 漢字\\orvantis.toml", script)

    def test_a_missing_project_file_is_named_exactly_in_the_error(self):
        with tempfile.TemporaryDirectory() as work:
            missing = os.path.join(work, "không có", "tệp.toml")
            run = subprocess.run(wine_command(["up", missing]), env=wine_env(), capture_output=True, timeout=120)
            err = run.stderr.decode("utf-8")
            self.assertEqual(run.returncode, 1, err)
            self.assertIn("không có", err)
            self.assertIn("tệp.toml", err)
            self.assertIn("(os error 2)", err)

    def test_help_and_version_print_vietnamese_text(self):
        run = subprocess.run(wine_command(["--help"]), env=wine_env(), capture_output=True, timeout=120)
        self.assertEqual(run.returncode, 0)
        out = run.stdout.decode("utf-8")
        self.assertIn("orvantis", out)
        self.assertIn("Đường dẫn", out)
        version = subprocess.run(wine_command(["-V"]), env=wine_env(), capture_output=True, timeout=120)
        self.assertIn("0.1.0", version.stdout.decode("utf-8"))


class ProxyFollowed(unittest.TestCase):
    """The Windows program reaches the Edge through tinyproxy named by https_proxy,
    or, with no variable set, by the user's proxy settings in the registry."""

    KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
    CLEARED = {name: "" for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY")}

    def reg(self, *args):
        subprocess.run([WINE, "reg"] + list(args), env=wine_env(), capture_output=True, check=True)

    def start_tinyproxy(self, work):
        import socket
        with socket.socket() as s:  # a port that was free a moment ago
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        log = os.path.join(work, "tinyproxy.log")
        conf = os.path.join(work, "tinyproxy.conf")
        with open(conf, "w") as f:
            f.write(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nLogFile \"{log}\"\nLogLevel Connect\n")
        proxy = Proc(["/usr/bin/tinyproxy", "-d", "-c", conf], work, "tinyproxy")
        self.addCleanup(proxy.stop)
        return port, log

    def tunnel_through_proxy(self, extra_env, proxy_log, work):
        edge, edge_addr = start_dev_edge(work)
        self.addCleanup(edge.stop)
        site, port = start_site(work, {"index.html": b"qua proxy"})
        self.addCleanup(site.stop)
        env = dict(self.CLEARED, SSL_CERT_FILE=os.path.join(work, "edge.pem"), SPDLOG_LEVEL="debug", **extra_env)
        client = Proc(wine_command(["--token", "dev-token", "--edge-addr", edge_addr,
                                    "--creds-file", os.path.join(work, "credentials.toml"),
                                    "http", port, "--no-inspect"]), work, "client", env=wine_env(env))
        self.addCleanup(client.stop)
        client.wait_for("Nhấn Ctrl+C", timeout=60)
        public = edge.wait_line_after("tunnel ", " http public ")
        self.assertEqual(fetch(f"http://{public}/"), b"qua proxy")
        edge_port = edge_addr.rsplit(":", 1)[1]
        with open(proxy_log) as f:
            self.assertIn(f"CONNECT 127.0.0.1:{edge_port} HTTP/1.1", f.read())
        return client

    def test_https_proxy_variable(self):
        if not os.path.exists("/usr/bin/tinyproxy"):
            self.skipTest("tinyproxy comes from scripts/setup")
        with tempfile.TemporaryDirectory() as work:
            proxy_port, log = self.start_tinyproxy(work)
            client = self.tunnel_through_proxy({"https_proxy": f"http://127.0.0.1:{proxy_port}"}, log, work)
            self.assertIn(f"proxy=http://127.0.0.1:{proxy_port}", client.out())

    def test_registry_settings(self):
        if not os.path.exists("/usr/bin/tinyproxy"):
            self.skipTest("tinyproxy comes from scripts/setup")
        with tempfile.TemporaryDirectory() as work:
            proxy_port, log = self.start_tinyproxy(work)
            self.reg("add", self.KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "1", "/f")
            self.addCleanup(self.reg, "add", self.KEY, "/v", "ProxyEnable", "/t", "REG_DWORD", "/d", "0", "/f")
            self.reg("add", self.KEY, "/v", "ProxyServer", "/t", "REG_SZ",
                     "/d", f"http=127.0.0.1:9;https=127.0.0.1:{proxy_port}", "/f")
            self.addCleanup(self.reg, "delete", self.KEY, "/v", "ProxyServer", "/f")
            self.reg("add", self.KEY, "/v", "ProxyOverride", "/t", "REG_SZ", "/d", "<local>;*.example", "/f")
            self.addCleanup(self.reg, "delete", self.KEY, "/v", "ProxyOverride", "/f")
            client = self.tunnel_through_proxy({}, log, work)
            self.assertIn(f"proxy=http://127.0.0.1:{proxy_port}", client.out())


class DayTwo(unittest.TestCase):
    """A token file, `orvantis.exe status`, and `up` reloaded through POST /api/reload."""

    TOKEN = "orv_live_wine-secret"

    def start(self, work, args):
        edge = Proc([os.path.join(LINUX_BUILD, "orvantis-dev-edge"), "--listen", "127.0.0.1:0", "--token", self.TOKEN,
                     "--cert-out", os.path.join(work, "edge.pem")], work, "edge")
        edge.wait_for("ready")
        token_file = os.path.join(work, "token.txt")
        with open(token_file, "w", encoding="utf-8", newline="\r\n") as f:
            f.write(self.TOKEN + "\n")
        client = Proc(wine_command(["--token-file", token_file, "--edge-addr", edge.line_after("listening "),
                                    "--creds-file", os.path.join(work, "credentials.toml"), *args]),
                      work, "client", env=wine_env({"SSL_CERT_FILE": os.path.join(work, "edge.pem")}))
        self.addCleanup(edge.stop)
        self.addCleanup(client.stop)
        client.wait_for("Nhấn Ctrl+C", timeout=60)
        return edge, client

    def test_token_file_and_status(self):
        with tempfile.TemporaryDirectory() as work:
            site, port = start_site(work, {"index.html": b"ok"})
            self.addCleanup(site.stop)
            _, client = self.start(work, ["http", port, "--inspect-port", "0"])
            api_port = client.line_after("  Inspector  : ").rsplit(":", 1)[1]
            status = subprocess.run(wine_command(["status", "--api-port", api_port, "--json"]), capture_output=True,
                                    env=wine_env(), timeout=60)
            self.assertEqual(status.returncode, 0, status.stderr)
            report = json.loads(status.stdout)
            self.assertEqual(report["connection"], "connected")
            self.assertEqual([t["local_target"] for t in report["tunnels"]], [f"127.0.0.1:{port}"])
            self.assertEqual(fetch(report["tunnels"][0]["public_url"] + "/"), b"ok")
            client.interrupt()
            self.assertEqual(client.wait(timeout=30), 0, client.out() + client.err())

    def test_reload_through_the_api(self):
        with tempfile.TemporaryDirectory() as work:
            site, port = start_site(work, {"index.html": b"ok"})
            self.addCleanup(site.stop)
            config = os.path.join(work, "orvantis.toml")
            entry = '[[tunnels]]\nprotocol = "http"\nlocal_port = %s\n' % port
            with open(config, "w", encoding="utf-8") as f:
                f.write("inspect_port = 0\n" + entry)
            _, client = self.start(work, ["up", config])
            inspector = client.line_after("  Inspector  : ")
            with open(config, "w", encoding="utf-8") as f:
                f.write("inspect_port = 0\n" + entry + entry + 'subdomain = "second"\n')
            request = urllib.request.Request(inspector + "/api/reload", data=b"", method="POST",
                                             headers={"X-Orvantis-Inspector": "1"})
            opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
            with opener.open(request, timeout=30) as response:
                answer = json.loads(response.read())
            self.assertIn("thêm 1, bỏ 0 tunnel", answer["message"])
            tunnels = []

            def two_tunnels():
                tunnels[:] = json.loads(fetch(inspector + "/api/tunnels"))["tunnels"]
                return len(tunnels) == 2 and all(t["public_url"] for t in tunnels)
            self.assertTrue(eventually(two_tunnels, 60), tunnels)
            for tunnel in tunnels:
                self.assertEqual(fetch(tunnel["public_url"] + "/"), b"ok")


if __name__ == "__main__":
    unittest.main(verbosity=2)
