"""The sign-in in front of an HTTP tunnel, end to end: `orvantis http` with
--oidc-* through the dev Edge, a real OpenID provider (npm oidc-provider) on
loopback reached through an HTTP proxy (the proxy rule), a scripted browser,
and the local service that sees who signed in.

Usage: oidc_sign_in_test.py --orvantis PATH --edge PATH --modules DIR [--out DIR]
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
import urllib.parse

from cryptography.hazmat.primitives.asymmetric import rsa

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oidc_harness as oh  # noqa: E402
from oidc_harness import harness  # noqa: E402

ARGS = dict(zip(sys.argv[1::2], sys.argv[2::2]))
ORVANTIS, EDGE, MODULES = (os.path.abspath(ARGS[name]) for name in ("--orvantis", "--edge", "--modules"))
OUT = ARGS.get("--out", tempfile.gettempdir())
PUBLIC_PORTS = 10 # each tunnel the tests start takes the dev Edge's next public port

ENV = {}


class Tunnel(oh.Tunnel):
    """`orvantis ARGS` with the module's environment, through the Edge and the proxy."""

    def __init__(self, args, env=None, tunnels=1):
        super().__init__(ORVANTIS, dict(ENV, **(env or {})), ["--edge-addr", ENV["EDGE"], "--proxy", ENV["PROXY"],
                                                              *args], tunnels)


def run_once(args, env=None):
    """(status, output) of an `orvantis` run that is expected to stop by itself."""
    result = subprocess.run([ORVANTIS, "--token", "dev-token", "--edge-addr", ENV["EDGE"], "--proxy", ENV["PROXY"],
                             *args], capture_output=True, env=dict(ENV, **(env or {})), timeout=harness.GUARD_SECS,
                            cwd=ENV["HOME"])
    return result.returncode, (result.stdout + result.stderr).decode("utf-8", "replace")


def oidc_args(client="web-rs", allow=("*@example.vn",)):
    args = ["--oidc-issuer", PROVIDER.issuer, "--oidc-client-id", client]
    for pattern in allow:
        args += ["--oidc-allow-email", pattern]
    return args


def metric(text, name, tunnel_url=None):
    for line in text.splitlines():
        if line.startswith(name + "{"):
            return float(line.rsplit(" ", 1)[1])
    return None


SERVICE = PROVIDER = PROXY = EDGE_PROC = MAIN = None
SECRETS_SEEN = []  # codes, tokens and cookies the tests saw, to look for in the logs


def setUpModule():
    global SERVICE, PROVIDER, PROXY, EDGE_PROC, MAIN
    home = tempfile.mkdtemp(prefix="orvantis-oidc-")
    base = oh.free_range(PUBLIC_PORTS)
    redirects = ["http://127.0.0.1:%d/.orvantis/callback" % p for p in range(base, base + PUBLIC_PORTS)]
    PROVIDER = oh.Provider(home, MODULES, redirects)
    PROXY = oh.TokenProxy()
    EDGE_PROC = oh.Edge(EDGE, home, base)
    SERVICE = harness.LocalService()
    # A visitor the sign-in answers leaves the service a connection reset unused.
    SERVICE.server.handle_error = lambda request, address: None
    ENV.update(dict(os.environ, SSL_CERT_FILE=EDGE_PROC.cert, HOME=home, XDG_CONFIG_HOME=home,
                    XDG_DATA_HOME=os.path.join(home, "data"), ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1",
                    NO_PROXY="127.0.0.1", ORVANTIS_OIDC_CLIENT_SECRET=oh.SECRET, SPDLOG_LEVEL="trace"))
    for name in ("https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy"):
        ENV.pop(name, None)
    ENV.update(EDGE=EDGE_PROC.addr, PROXY=PROXY.url)
    MAIN = Tunnel(["http", *oidc_args(), "--inspect-port", "0", str(SERVICE.port)])


def tearDownModule():
    MAIN.close()
    EDGE_PROC.close()
    PROVIDER.stop()
    PROXY.close()
    SERVICE.close()


def sign_in(browser, path="/", login="alice", url=None):
    """The whole sign-in from a first request for `path` (the request target
    as sent): (first answer's Location, callback URL, callback answer
    (status, headers, body))."""
    url = url or MAIN.url
    status, headers, _ = browser.request(url, target=path)
    assert status == 302, status
    location = headers["Location"]
    callback = browser.through_provider(location, login, url + "/.orvantis/callback")
    SECRETS_SEEN.append(urllib.parse.parse_qs(urllib.parse.urlsplit(callback).query)["code"][0])
    answer = browser.request(callback)
    session = browser.cookie(url, "orvantis_session")
    if session:
        SECRETS_SEEN.append(session)
    return location, callback, answer


def secrets():
    """Everything that must stay out of logs and records: the client secret,
    and every code, token and session cookie the tests have seen."""
    return [oh.SECRET] + SECRETS_SEEN + [t for t in PROXY.tokens if t]


def inspector_of(tunnel):
    return re.search(r"http://127\.0\.0\.1:\d+", tunnel.output()[tunnel.output().index("Inspector"):]).group(0)


def last_received():
    return SERVICE.received[-1] if SERVICE.received else None


class SignInFlow(unittest.TestCase):
    def test_visitor_without_session_is_sent_to_the_provider_with_pkce_and_state(self):
        self.assertIn("[Orvantis] Đăng nhập OpenID Connect trước 127.0.0.1:%d: %s\n" % (SERVICE.port, PROVIDER.issuer),
                      MAIN.output())
        before = len(SERVICE.received)
        browser = oh.Browser()
        status, headers, _ = browser.request(MAIN.url + "/page")
        self.assertEqual(status, 302)
        location = urllib.parse.urlsplit(headers["Location"])
        self.assertEqual("%s://%s%s" % (location.scheme, location.netloc, location.path), PROVIDER.issuer + "/auth")
        q = dict(urllib.parse.parse_qsl(location.query))
        self.assertEqual(q["response_type"], "code")
        self.assertEqual(q["client_id"], "web-rs")
        self.assertEqual(q["redirect_uri"], MAIN.url + "/.orvantis/callback")
        self.assertEqual(q["scope"], "openid email")
        self.assertEqual(q["code_challenge_method"], "S256")
        self.assertRegex(q["code_challenge"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(q["state"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(q["nonce"], r"^[A-Za-z0-9_-]{43}$")
        login = next(c for c in browser.set_cookies if c.startswith("orvantis_login="))
        self.assertIn("HttpOnly", login)
        self.assertIn("SameSite=Lax", login)
        self.assertNotIn("Secure", login, "the dev Edge's public URL is http://")
        self.assertEqual(len(SERVICE.received), before, "nothing reached the service")
        # A second visit starts another sign-in with new values.
        _, again, _ = browser.request(MAIN.url + "/page")
        q2 = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(again["Location"]).query))
        self.assertNotEqual(q2["state"], q["state"])
        self.assertNotEqual(q2["code_challenge"], q["code_challenge"])

    def test_signed_in_visitor_reaches_the_service_which_sees_the_address(self):
        browser = oh.Browser()
        _, _, (status, headers, _) = sign_in(browser, "/deep/page?x=1")
        self.assertEqual(status, 302, MAIN.output())
        self.assertEqual(headers["Location"], "/deep/page?x=1", "back to the page first asked for")
        session = next(c for c in browser.set_cookies if c.startswith("orvantis_session="))
        for attribute in ("HttpOnly", "SameSite=Lax", "Path=/", "Max-Age=43200"):
            self.assertIn(attribute, session)
        browser.set_cookie(MAIN.url, "theme", "dark")
        status, _, body = browser.request(MAIN.url + "/deep/page?x=1", headers={
            "X-Forwarded-Email": "boss@example.vn", "X-Forwarded-User": "boss"})
        self.assertEqual(status, 200, body)
        method, path, seen, _ = last_received()
        self.assertEqual(path, "/deep/page?x=1")
        self.assertEqual(seen.get("X-Forwarded-Email"), "alice@example.vn", "the visitor's own header is replaced")
        self.assertEqual(seen.get("X-Forwarded-User"), "alice")
        self.assertEqual(seen.get("Cookie"), "theme=dark", "the sign-in's cookies stay with the tunnel")

    def test_forged_identity_header_without_session_reaches_nothing(self):
        before = len(SERVICE.received)
        status, headers, _ = harness.http_call(MAIN.url + "/", headers={"X-Forwarded-Email": "alice@example.vn"})
        self.assertEqual(status, 302)
        self.assertEqual(len(SERVICE.received), before)
        status, _, _ = harness.http_call(MAIN.url + "/api", method="POST", body=b"{}",
                                         headers={"X-Forwarded-Email": "alice@example.vn"})
        self.assertEqual(status, 401, "no redirect for a request a browser did not navigate to")
        self.assertEqual(len(SERVICE.received), before)

    def test_the_sign_ins_answer_follows_the_answers_before_it_on_one_connection(self):
        browser = oh.Browser()
        sign_in(browser)
        cookie = "orvantis_session=" + browser.cookie(MAIN.url, "orvantis_session")
        host, port = MAIN.url.split("://")[1].rsplit(":", 1)
        request = "GET /%s HTTP/1.1\r\nHost: " + host + "\r\nCookie: %s\r\n\r\n"
        pipelined = (request % ("big", cookie) + request % ("after", cookie) + request % ("none", "a=1")).encode()
        with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as conn:
            conn.sendall(pipelined)
            received = b""
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                received += chunk
        first, rest = received.split(b"\r\n\r\n", 1)
        self.assertTrue(first.startswith(b"HTTP/1.1 200"), first)
        self.assertTrue(rest.startswith(b"d" * (128 * 1024)), "the whole large answer comes first")
        rest = rest[128 * 1024:]
        self.assertTrue(rest.startswith(b"HTTP/1.1 200"), rest[:200])
        self.assertIn(b'"path": "/after"', rest)
        self.assertEqual(rest.count(b"HTTP/1.1 "), 2)
        self.assertIn(b"HTTP/1.1 302 Found", rest, "the request without a session is answered last, then the end")

    def test_an_http2_connection_is_refused_not_passed(self):
        before = len(SERVICE.received)
        host, port = MAIN.url.split("://")[1].rsplit(":", 1)
        settings = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
        goaway = b"\x00\x00\x08\x07\x00\x00\x00\x00\x00" + b"\x00\x00\x00\x00" + b"\x00\x00\x00\x0d"
        with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS) as conn:
            conn.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + settings)
            answer = b""
            while len(answer) < len(settings + goaway):
                chunk = conn.recv(1024)
                if not chunk:
                    break
                answer += chunk
        self.assertEqual(answer, settings + goaway, "HTTP_1_1_REQUIRED, before the service is dialled")
        self.assertEqual(len(SERVICE.received), before)
        metrics = harness.http_call(inspector_of(MAIN) + "/metrics")[2].decode()
        self.assertRegex(metrics, r'orvantis_access_refused_total\{tunnel_id="[^"]+",reason="http2"\} [1-9]')

    def test_address_rules_and_the_rate_come_before_the_sign_in(self):
        tunnel = Tunnel(["http", *oidc_args(), "--deny-cidr", "127.0.0.2", "--rate-limit", "3/m", str(SERVICE.port)])
        try:
            host, port = tunnel.url.split("://")[1].rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=harness.GUARD_SECS,
                                          source_address=("127.0.0.2", 0)) as conn:
                conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                answer = conn.makefile("rb").read()
            self.assertTrue(answer.startswith(b"HTTP/1.1 403"), answer[:200])
            self.assertNotIn(b"Location:", answer, "a refused address is not sent to sign in")
            browser = oh.Browser()
            _, _, (status, _, _) = sign_in(browser, url=tunnel.url)  # two requests: the redirect and the callback
            self.assertEqual(status, 302)
            self.assertEqual(browser.request(tunnel.url + "/")[0], 200)
            status, headers, _ = browser.request(tunnel.url + "/")
            self.assertEqual(status, 429, "a signed-in visitor is held to the rate too")
            self.assertIn("Retry-After", headers)
        finally:
            tunnel.close()

    def test_a_password_beside_the_sign_in_is_refused_at_start(self):
        status, output = run_once(["http", *oidc_args(), "--basic-auth", "alice:s3cret", str(SERVICE.port)])
        self.assertEqual(status, 2, output)
        self.assertIn("--basic-auth và --oidc-* không dùng cùng nhau trên một tunnel", output)
        self.assertNotIn("s3cret", output)

    def test_logout_ends_the_session(self):
        browser = oh.Browser()
        sign_in(browser)
        self.assertEqual(browser.request(MAIN.url + "/")[0], 200)
        status, _, body = browser.request(MAIN.url + "/.orvantis/logout")
        self.assertEqual(status, 200)
        self.assertIn("Đã đăng xuất", body.decode())
        self.assertIsNone(browser.cookie(MAIN.url, "orvantis_session"))
        self.assertEqual(browser.request(MAIN.url + "/")[0], 302)


def session_key():
    with open(os.path.join(ENV["XDG_DATA_HOME"], "Orvantis", "oidc-session.key"), "rb") as f:
        return f.read()


def session_cookie(key, email="alice@example.vn", host=None, expires=None):
    """A session cookie as the client makes them, signed with `key`."""
    import hashlib
    import hmac
    host = host or MAIN.url.split("://", 1)[1]
    body = json.dumps({"e": email, "u": email.split("@")[0], "h": host,
                       "x": int(expires if expires is not None else time.time() + 3600)}, separators=(",", ":"))
    payload = oh.b64url(body.encode())
    mac = hmac.new(key, ("v1." + payload).encode(), hashlib.sha256).digest()
    return "v1.%s.%s" % (payload, oh.b64url(mac))


class Refusals(unittest.TestCase):
    def assert_refused_callback(self, answer, before):
        status, headers, body = answer
        self.assertEqual(status, 400, body)
        self.assertIn("Đăng nhập không thành công", body.decode())
        self.assertNotIn("orvantis_session=v1", headers.get("Set-Cookie") or "")
        self.assertEqual(len(SERVICE.received), before, "nothing reached the service")

    def test_cookies_that_are_forged_expired_or_foreign_send_the_visitor_to_sign_in(self):
        key = session_key()
        good = session_cookie(key)
        forged_payload = good.split(".")
        forged_payload[1] = oh.b64url(json.dumps({"e": "mallory@example.vn", "u": "m", "h": MAIN.url.split("://")[1],
                                                  "x": int(time.time()) + 3600}).encode())
        cases = {
            "altered payload": ".".join(forged_payload),
            "another key": session_cookie(b"k" * 32),
            "expired": session_cookie(key, expires=time.time() - 5),
            "another tunnel's host": session_cookie(key, host="127.0.0.1:1"),
            "garbage": "v1.%%%.x",
            "empty": "",
        }
        for name, value in cases.items():
            with self.subTest(name):
                before = len(SERVICE.received)
                status, _, _ = harness.http_call(MAIN.url + "/", headers={"Cookie": "orvantis_session=" + value})
                self.assertEqual(status, 302)
                self.assertEqual(len(SERVICE.received), before)
        # The same recipe with the right key, host and time is taken: the refusals above are the checks.
        status, _, _ = harness.http_call(MAIN.url + "/", headers={"Cookie": "orvantis_session=" + good})
        self.assertEqual(status, 200)
        self.assertEqual(last_received()[2].get("X-Forwarded-Email"), "alice@example.vn")

    def test_callbacks_with_a_wrong_state_or_no_binding_are_refused(self):
        browser = oh.Browser()
        _, location, _ = browser.request(MAIN.url + "/")
        callback = browser.through_provider(location["Location"], "alice", MAIN.url + "/.orvantis/callback")
        parts = urllib.parse.urlsplit(callback)
        q = dict(urllib.parse.parse_qsl(parts.query))
        wrong_state = urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(dict(q, state="x" * 43))))
        before = len(SERVICE.received)
        self.assert_refused_callback(browser.request(wrong_state), before)
        self.assert_refused_callback(oh.Browser().request(callback), before)  # another browser: no login cookie
        self.assert_refused_callback(browser.request(MAIN.url + "/.orvantis/callback?error=access_denied&state="
                                                     + q["state"]), before)
        self.assert_refused_callback(browser.request(MAIN.url + "/.orvantis/callback"), before)

    def test_a_code_used_once_is_refused_the_second_time(self):
        browser = oh.Browser()
        _, callback, answer = sign_in(browser)
        self.assertEqual(answer[0], 302)
        before = len(SERVICE.received)
        # The same callback again: its state is spent.
        replay = oh.Browser()
        replay.set_cookie(MAIN.url, "orvantis_login", browser.cookie(MAIN.url, "orvantis_login") or "x")
        self.assert_refused_callback(replay.request(callback), before)
        # The code under a fresh state of another sign-in: the provider refuses it.
        other = oh.Browser()
        _, headers, _ = other.request(MAIN.url + "/")
        state = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(headers["Location"]).query))["state"]
        code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(callback).query))["code"]
        self.assert_refused_callback(other.request(MAIN.url + "/.orvantis/callback?code=%s&state=%s" % (code, state)),
                                     before)

    def test_id_tokens_for_another_client_nonce_or_key_are_refused(self):
        second = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        cases = {
            "audience": oh.resign(PROVIDER.rsa_key, lambda c: c.update(aud="another-client")),
            "nonce": oh.resign(PROVIDER.rsa_key, lambda c: c.update(nonce="n" * 43)),
            "issuer": oh.resign(PROVIDER.rsa_key, lambda c: c.update(iss="http://localhost:1")),
            "expired": oh.resign(PROVIDER.rsa_key, lambda c: c.update(exp=int(time.time()) - 3600)),
            "second key, same kid": oh.resign(lambda: (PROVIDER.rsa_key()[0], second), lambda c: None),
            "unsigned": lambda token: token.split(".")[0] + "." + token.split(".")[1] + ".",
        }
        for name, tamper in cases.items():
            with self.subTest(name):
                PROXY.tamper = tamper
                try:
                    before = len(SERVICE.received)
                    _, _, answer = sign_in(oh.Browser())
                finally:
                    PROXY.tamper = None
                self.assert_refused_callback(answer, before)
        # The same path untouched signs in: the refusals above are the token's checks.
        PROXY.tamper = oh.resign(PROVIDER.rsa_key, lambda c: None)
        try:
            _, _, answer = sign_in(oh.Browser())
        finally:
            PROXY.tamper = None
        self.assertEqual(answer[0], 302)

    def test_no_redirect_leaves_the_tunnel_after_signing_in(self):
        # An absolute-form target reaches the tunnel in origin form: its path, on this host.
        cases = {"//evil.example/x": "/", "/\\evil.example/x": "/", "http://evil.example/x": "/x", "/.orvantis/x": "/"}
        for target, back in cases.items():
            with self.subTest(target):
                _, _, (status, headers, _) = sign_in(oh.Browser(), target)
                self.assertEqual(status, 302)
                self.assertEqual(headers["Location"], back)

    def test_addresses_outside_the_allow_list_get_403_naming_them(self):
        browser = oh.Browser()
        before = len(SERVICE.received)
        _, _, (status, headers, body) = sign_in(browser, login="bob")
        self.assertEqual(status, 403)
        self.assertIn("bob@other.vn không có quyền mở trang này.", body.decode())
        self.assertIsNone(browser.cookie(MAIN.url, "orvantis_session"))
        # A session of an address the list no longer holds (a cookie made before) gets the same.
        status, _, body = harness.http_call(MAIN.url + "/", headers={
            "Cookie": "orvantis_session=" + session_cookie(session_key(), "bob@other.vn")})
        self.assertEqual(status, 403)
        self.assertIn("bob@other.vn", body.decode())
        self.assertEqual(len(SERVICE.received), before)

    def test_an_unverified_address_is_refused(self):
        before = len(SERVICE.received)
        _, _, answer = sign_in(oh.Browser(), login="carol")
        self.assert_refused_callback(answer, before)


class Provider(unittest.TestCase):
    def test_each_signing_algorithm_through_a_project_file_with_json_logs(self):
        services = [harness.LocalService() for _ in range(2)]
        for service in services:
            service.server.handle_error = SERVICE.server.handle_error
        project = os.path.join(ENV["HOME"], "orvantis.toml")
        with open(project, "w") as f:
            for client, service in zip(("web-es", "web-ed"), services):
                f.write('[[tunnels]]\nprotocol = "http"\nlocal_target = "http://127.0.0.1:%d"\n'
                        'oidc_issuer = "%s"\noidc_client_id = "%s"\noidc_allow_email = ["alice@example.vn"]\n'
                        'oidc_scopes = "openid email"\n\n' % (service.port, PROVIDER.issuer, client))
        up = Tunnel(["--log-format", "json", "up", "--api-port", "0"], tunnels=2)
        try:
            for service in services:
                url = up.urls["127.0.0.1:%d" % service.port]
                with self.subTest(url):
                    browser = oh.Browser()
                    _, _, (status, headers, _) = sign_in(browser, "/x", url=url)
                    self.assertEqual(status, 302)
                    self.assertEqual(browser.request(url + "/x")[0], 200)
                    self.assertEqual(service.received[-1][2].get("X-Forwarded-Email"), "alice@example.vn")
            log = up.output()
            self.assertIn('"message":"đăng nhập OIDC thành công"', log)
            for secret in secrets():
                self.assertNotIn(secret, log)
        finally:
            up.close()
            for service in services:
                service.close()

    def test_a_rotated_key_is_fetched_and_followed(self):
        old_session = oh.Browser()
        sign_in(old_session)
        jwks_reads = sum(1 for _, url in PROXY.seen if url.endswith("/jwks"))
        PROVIDER.rotate()
        browser = oh.Browser()
        _, _, (status, _, body) = sign_in(browser)
        self.assertEqual(status, 302, MAIN.output()[-2000:])
        self.assertEqual(browser.request(MAIN.url + "/")[0], 200)
        self.assertGreater(sum(1 for _, url in PROXY.seen if url.endswith("/jwks")), jwks_reads,
                           "the new kid made the client read the JWKS again")
        self.assertEqual(old_session.request(MAIN.url + "/")[0], 200, "sessions do not depend on the provider's keys")

    def test_discovery_keys_and_code_went_through_the_proxy(self):
        sign_in(oh.Browser())
        seen = [(method, url) for method, url in PROXY.seen]
        self.assertIn(("GET", PROVIDER.issuer + "/.well-known/openid-configuration"), seen)
        self.assertIn(("GET", PROVIDER.issuer + "/jwks"), seen)
        self.assertIn(("POST", PROVIDER.issuer + "/token"), seen)

    def test_start_fails_with_an_error_naming_the_issuer_or_the_missing_secret(self):
        dead = "http://localhost:%d" % oh.free_port()
        cases = [
            (["http", "--oidc-issuer", dead, "--oidc-client-id", "web-rs", "3000"], {},
             "không đọc được cấu hình OpenID của nhà cung cấp " + dead),
            (["http", *oidc_args(), "3000"], {"ORVANTIS_OIDC_CLIENT_SECRET": ""},
             "cần client secret OIDC: đặt ORVANTIS_OIDC_CLIENT_SECRET hoặc --oidc-client-secret-file"),
            (["http", "--oidc-issuer", PROVIDER.issuer + "/", "--oidc-client-id", "web-rs", "3000"], {},
             "issuer trong cấu hình OpenID khác: " + PROVIDER.issuer),
        ]
        for args, env, message in cases:
            with self.subTest(message):
                status, output = run_once(args, env)
                self.assertEqual(status, 1, output)
                self.assertIn(message, output)
        usage = [
            ["http", "--oidc-issuer", "http://example.vn", "--oidc-client-id", "c", "3000"],
            ["http", "--oidc-client-id", "c", "3000"],
            ["http", *oidc_args(), "--oidc-scopes", "email", "3000"],
            ["http", *oidc_args(allow=["*@*.vn"]), "3000"],
            ["tcp", *oidc_args(), "22"],
        ]
        for args in usage:
            with self.subTest(" ".join(args)):
                status, output = run_once(args)
                self.assertEqual(status, 2, output)

    def test_the_secret_file_is_read(self):
        path = os.path.join(ENV["HOME"], "secret.txt")
        with open(path, "w") as f:
            f.write(oh.SECRET + "\n")
        tunnel = Tunnel(["http", *oidc_args(), "--oidc-client-secret-file", path, str(SERVICE.port)],
                        env={"ORVANTIS_OIDC_CLIENT_SECRET": "wrong"})
        try:
            browser = oh.Browser()
            _, _, (status, _, body) = sign_in(browser, url=tunnel.url)
            self.assertEqual(status, 302, body)
        finally:
            tunnel.close()


class Records(unittest.TestCase):
    def test_inspector_metrics_and_logs_hold_no_code_token_or_cookie(self):
        browser = oh.Browser()
        sign_in(browser, "/recorded")
        browser.request(MAIN.url + "/recorded")
        harness.http_call(MAIN.url + "/.orvantis/callback?code=forged&state=forged")
        inspector = inspector_of(MAIN)
        status, _, body = harness.http_call(inspector + "/api/requests")
        self.assertEqual(status, 200)
        records = json.loads(body)
        listing = body.decode()
        paths = [(r["path"], r["status"]) for r in records["items"]]
        self.assertIn(("/recorded", 302), paths, "the redirect to the provider")
        self.assertIn(("/.orvantis/callback", 302), paths, "the callback, without its query")
        self.assertIn(("/.orvantis/callback", 400), paths)
        details = listing
        for r in records["items"]:
            details += harness.http_call(inspector + "/api/requests/%d" % r["id"])[2].decode()
        status, _, har = harness.http_call(inspector + "/api/requests.har")
        details += har.decode()
        for secret in secrets() + ["code=", "forged"]:
            self.assertNotIn(secret, details)
        metrics = harness.http_call(inspector + "/metrics")[2].decode()
        self.assertGreaterEqual(metric(metrics, "orvantis_oidc_sign_ins_total"), 1)
        self.assertGreaterEqual(metric(metrics, "orvantis_oidc_bad_callbacks_total"), 1)
        self.assertIsNotNone(metric(metrics, "orvantis_oidc_refusals_total"))
        self.assertEqual(harness.promtool_check(metrics)[0], 0, harness.promtool_check(metrics)[1])

    def test_logs_at_trace_hold_no_secret(self):
        sign_in(oh.Browser())
        log = MAIN.output()
        self.assertIn("đăng nhập OIDC thành công", log)
        self.assertGreater(len(PROXY.tokens), 2)
        for secret in secrets():
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *ARGS.get("--only", "").split()], verbosity=2)
