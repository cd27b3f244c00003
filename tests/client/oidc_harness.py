"""The peers of the sign-in tests, as real processes and servers on loopback:
the OpenID provider (npm oidc-provider, tests/client/oidc_provider.mjs), an HTTP
proxy in front of it that can alter the ID tokens it carries, and a scripted
browser that keeps cookies and fills the provider's development forms.
"""

import base64
import html.parser
import http.client
import json
import os
import socket
import subprocess
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SECRET = "oidc-test-secret-7f3a9c"
ACCOUNTS = {
    "alice": {"email": "alice@example.vn", "verified": True},
    "bob": {"email": "bob@other.vn", "verified": True},
    "carol": {"email": "carol@example.vn", "verified": False},
}


class Edge:
    """The dev Edge on loopback, its public ports counting up from `base`."""

    def __init__(self, program, home, base):
        self.cert = os.path.join(home, "edge.pem")
        self.proc, self.addr, _ = harness.start_edge(program, self.cert, ["--public-base-port", str(base)])

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()


class Tunnel:
    """`orvantis --token dev-token ARGS` (run in env's HOME): its public URLs and output."""

    def __init__(self, program, env, args, tunnels=1):
        self.proc = subprocess.Popen([program, "--token", "dev-token", *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, cwd=env["HOME"])
        self.out = harness.LineReader(self.proc.stdout)
        self.urls = {}  # local target -> public URL
        for _ in range(tunnels):
            if "json" in args:
                fields = self.out.wait_event("tunnel trực tuyến")["fields"]
                self.urls[fields["local_target"]] = fields["public_url"]
            else:
                url, target = self.out.wait_for("  [").split("] ", 1)[1].split("  -->  ")
                self.urls[target.strip()] = url.strip()
        self.url = next(iter(self.urls.values()))
        if "json" not in args:
            self.out.wait_for("  Nhấn Ctrl+C")

    def output(self):
        """Everything printed so far."""
        return self.out.text()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=harness.GUARD_SECS)
        self.proc.stdout.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_range(count):
    """A first port such that it and the `count - 1` after it are free now."""
    for _ in range(50):
        base = free_port()
        if base + count >= 65535:
            continue
        try:
            held = []
            for p in range(base, base + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", p))
            return base
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise AssertionError("no free port range")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class Provider:
    """oidc-provider on 127.0.0.1, issuer http://localhost:PORT."""

    def __init__(self, home, modules, redirect_uris):
        self.port = free_port()
        self.issuer = "http://localhost:%d" % self.port
        self.keys_file = os.path.join(home, "provider-keys.json")
        self.config = os.path.join(home, "provider.json")
        with open(self.config, "w") as f:
            json.dump({"port": self.port, "issuer": self.issuer, "redirect_uris": redirect_uris, "secret": SECRET,
                       "keys_file": self.keys_file, "accounts": ACCOUNTS}, f)
        self.modules = modules
        self.proc = None
        self.start()

    def start(self):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "oidc_provider.mjs"), self.modules, self.config],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        harness.LineReader(self.proc.stdout).wait_for("ready ")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.proc.stdout.close()

    def rotate(self):
        """New keys (new kids) for every algorithm: a restart without the old file."""
        self.stop()
        os.remove(self.keys_file)
        self.start()

    def rsa_key(self):
        """(kid, private key) of the provider's RS256 key."""
        with open(self.keys_file) as f:
            jwk = next(k for k in json.load(f)["keys"] if k["kty"] == "RSA")
        num = {name: int.from_bytes(unb64url(jwk[name]), "big") for name in ("n", "e", "d", "p", "q", "dp", "dq", "qi")}
        public = rsa.RSAPublicNumbers(num["e"], num["n"])
        private = rsa.RSAPrivateNumbers(num["p"], num["q"], num["d"], num["dp"], num["dq"], num["qi"], public)
        return jwk["kid"], private.private_key()


def sign_rs256(header, claims, key):
    head = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    signature = key.sign(head.encode(), padding.PKCS1v15(), hashes.SHA256())
    return head + "." + b64url(signature)


class TokenProxy:
    """An HTTP proxy (absolute-form requests, no CONNECT) in front of the
    provider. It keeps the URL of every request, and with `tamper` set to a
    function of the ID token's (header, claims) it returns a token of its own
    in place of the provider's."""

    def __init__(self):
        self.seen = []
        self.tokens = []  # every ID and access token the provider gave, to look for in logs
        self.tamper = None
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _relay(self):
                proxy.seen.append((self.command, self.path))
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else None
                parts = urllib.parse.urlsplit(self.path)
                headers = {k: v for k, v in self.headers.items() if k.lower() not in ("proxy-connection", "connection")}
                conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=harness.GUARD_SECS)
                target = parts.path + ("?" + parts.query if parts.query else "")
                conn.request(self.command, target, body=body, headers=headers)
                answer = conn.getresponse()
                payload = answer.read()
                conn.close()
                if parts.path.endswith("/token") and answer.status == 200:
                    doc = json.loads(payload)
                    proxy.tokens += [doc["id_token"], doc.get("access_token", "")]
                    if proxy.tamper:
                        doc["id_token"] = proxy.tamper(doc["id_token"])
                        payload = json.dumps(doc).encode()
                self.send_response(answer.status)
                for name, value in answer.getheaders():
                    if name.lower() not in ("content-length", "transfer-encoding", "connection"):
                        self.send_header(name, value)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.write(payload)

            do_GET = do_POST = _relay

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.server.handle_error = lambda request, address: None  # the provider restarting (rotation)
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def resign(key_of, change):
    """A tamper function: the token's claims changed by `change`, signed by
    `key_of()` = (kid, key)."""

    def tamper(token):
        head, payload, _ = token.split(".")
        header = json.loads(unb64url(head))
        claims = json.loads(unb64url(payload))
        change(claims)
        kid, key = key_of()
        return sign_rs256({"alg": "RS256", "kid": kid or header.get("kid")}, claims, key)

    return tamper


class Forms(html.parser.HTMLParser):
    """The forms of a page: [(action, method, {name: value})]."""

    def __init__(self):
        super().__init__()
        self.forms = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "form":
            self.forms.append((a.get("action", ""), a.get("method", "get").lower(), {}))
        elif tag == "input" and self.forms and a.get("name"):
            self.forms[-1][2][a["name"]] = a.get("value") or ""


class Browser:
    """Cookies per host:port, redirects followed by hand so each step is seen."""

    def __init__(self):
        self.jar = {}  # host:port -> {name: value}
        self.set_cookies = []  # every Set-Cookie value received, as sent
        self.visited = []

    def request(self, url, method="GET", body=None, headers=None, target=None):
        """(status, headers, body); `target` is sent as the request target in place of the URL's path."""
        parts = urllib.parse.urlsplit(url)
        where = "%s:%d" % (parts.hostname, parts.port)
        send = dict(headers or {})
        cookies = self.jar.get(where, {})
        if cookies:
            send["Cookie"] = "; ".join("%s=%s" % kv for kv in cookies.items())
        if body is not None:
            send["Content-Type"] = "application/x-www-form-urlencoded"
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=harness.GUARD_SECS)
        try:
            path = target or (parts.path or "/") + ("?" + parts.query if parts.query else "")
            conn.request(method, path, body=body, headers=send)
            answer = conn.getresponse()
            payload = answer.read()
        finally:
            conn.close()
        self.visited.append((method, url, answer.status))
        for value in answer.headers.get_all("Set-Cookie") or []:
            self.set_cookies.append(value)
            pair = value.split(";", 1)[0]
            name, _, val = pair.partition("=")
            if "max-age=0" in value.lower().replace(" ", ""):
                self.jar.setdefault(where, {}).pop(name, None)
            else:
                self.jar.setdefault(where, {})[name] = val
        return answer.status, answer.headers, payload

    def cookie(self, url, name):
        parts = urllib.parse.urlsplit(url)
        return self.jar.get("%s:%d" % (parts.hostname, parts.port), {}).get(name)

    def set_cookie(self, url, name, value):
        parts = urllib.parse.urlsplit(url)
        self.jar.setdefault("%s:%d" % (parts.hostname, parts.port), {})[name] = value

    def through_provider(self, url, login, stop_at):
        """Follows `url` through the provider's forms (as `login`) until a
        redirect to a URL starting with `stop_at`, which it returns unvisited."""
        for _ in range(20):
            status, headers, body = self.request(url)
            if status in (301, 302, 303):
                url = urllib.parse.urljoin(url, headers["Location"])
                if url.startswith(stop_at):
                    return url
                continue
            forms = Forms()
            forms.feed(body.decode("utf-8", "replace"))
            if status != 200 or not forms.forms:
                raise AssertionError("provider page %s %d: %s" % (url, status, body[:300]))
            action, _, fields = forms.forms[0]
            if "login" in fields:
                fields.update(login=login, password="any")
            url = self._submit(urllib.parse.urljoin(url, action), fields, stop_at)
            if url.startswith(stop_at):
                return url
        raise AssertionError("the provider never sent the browser back")

    def _submit(self, url, fields, stop_at):
        status, headers, body = self.request(url, "POST", urllib.parse.urlencode(fields))
        if status not in (302, 303):
            raise AssertionError("form %s answered %d: %s" % (url, status, body[:300]))
        return urllib.parse.urljoin(url, headers["Location"])
