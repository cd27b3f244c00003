"""Shared by the release tests: the release folder, a test CA, the download
server (the Control Plane test server serving dist/ over HTTPS), a name server
for an empty root, the dev Edge and a local web site."""
import hashlib
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "windows"))
import wine_support  # noqa: E402
from wine_support import Proc, eventually, fetch, start_site  # noqa: E402,F401

DIST = os.path.abspath(os.environ.get("ORV_DIST", os.path.join(ROOT, "dist")))
LINUX_BUILD = os.path.abspath(os.environ.get("ORV_LINUX_BUILD", os.path.join(ROOT, "build-asan")))
LINUX_ASSETS = {"x86_64": "orvantis-linux-x86_64", "aarch64": "orvantis-linux-aarch64"}
WINDOWS_ASSET = "orvantis-windows-x86_64.exe"
SIGN_CERT = os.environ.get("ORV_SIGN_CERT", "")


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("project(orvantis VERSION "):
                return line.split()[2]
    raise AssertionError("no project version")


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def verify_signature(path):
    """osslsigncode's check of the Authenticode signature of `path`, trusting the
    release's signing certificate (ORV_SIGN_CERT) and the system's roots."""
    with tempfile.NamedTemporaryFile("w", suffix=".pem") as bundle:
        for pem in (SIGN_CERT, "/etc/ssl/certs/ca-certificates.crt"):
            with open(pem) as f:
                bundle.write(f.read())
        bundle.flush()
        return subprocess.run(["osslsigncode", "verify", "-CAfile", bundle.name, "-in", path],
                              capture_output=True, text=True)


def manifest():
    with open(os.path.join(DIST, "artifact-manifest.json"), encoding="utf-8") as f:
        return json.load(f)


def make_pki(work):
    """A test CA and a certificate for localhost and 127.0.0.1 signed by it."""
    ca_key, ca, key, csr, cert = (os.path.join(work, n) for n in ("ca.key", "ca.pem", "srv.key", "srv.csr", "srv.pem"))
    ext = os.path.join(work, "srv.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa: E731
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", ca_key,
        "-out", ca, "-days", "2", "-subj", "/CN=Orvantis release test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", csr,
        "-subj", "/CN=localhost")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
        "-extfile", ext)
    return ca, cert, key


class DownloadServer:
    """The Control Plane test server over HTTPS, serving `files` ({name: path}) at
    /<name>, plus any extra scripted routes."""

    def __init__(self, work, pki, files, routes=None):
        _, cert, key = pki
        script = {"routes": dict(routes or {})}
        for name, path in files.items():
            script["routes"][f"GET /{name}"] = {"status": 200, "file": path,
                                               "content_type": "application/octet-stream"}
        script_path = os.path.join(work, "download-script.json")
        with open(script_path, "w") as f:
            json.dump(script, f)
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(ROOT, "tools", "control-plane", "server.py"), "--script", script_path,
             "--log", os.path.join(work, "download.log"), "--cert", cert, "--key", key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.log_path = os.path.join(work, "download.log")

    def url(self, host="127.0.0.1"):
        return f"https://{host}:{self.port}"

    def requests(self):
        with open(self.log_path) as f:
            return [json.loads(line)["path"] for line in f]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait()
        self.proc.stdout.close()


def dist_files(manifest_path=None):
    files = {name: os.path.join(DIST, name) for name in list(LINUX_ASSETS.values()) + [WINDOWS_ASSET]}
    files["artifact-manifest.json"] = manifest_path or os.path.join(DIST, "artifact-manifest.json")
    return files


def newer_manifest(work, newer_version):
    """The release's manifest announcing `newer_version`, for the automatic check."""
    data = manifest()
    data["version"] = newer_version
    path = os.path.join(work, "newer-manifest.json")
    with open(path, "w") as f:
        json.dump(data, f)
    return path


class NameServer:
    """Answers A queries for `names` with 127.0.0.1 on 127.0.0.1:53 (the C
    library's choice when there is no /etc/resolv.conf); other names do not
    exist, other query types have no records."""

    def __init__(self, names):
        self.names = {n.lower().rstrip(".") for n in names}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.asked = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(512)
            except OSError:
                return
            self.sock.sendto(self.answer(query), peer)

    def answer(self, query):
        ident = struct.unpack(">H", query[:2])[0]
        labels, i = [], 12
        while query[i]:
            labels.append(query[i + 1:i + 1 + query[i]].decode("ascii", "replace"))
            i += query[i] + 1
        qtype = struct.unpack(">H", query[i + 1:i + 3])[0]
        question = query[12:i + 5]
        name = ".".join(labels).lower()
        self.asked.append(name)
        known = name in self.names
        rcode = 0 if known else 3
        answers = b""
        if known and qtype == 1:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
        header = struct.pack(">HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
        return header + question + answers

    def stop(self):
        self.sock.close()


def start_dev_edge(work):
    return wine_support.start_dev_edge(work, LINUX_BUILD)


def write_ca_bundle(work, pki):
    """One bundle: the test CA (download server) and the dev Edge's certificate."""
    bundle = os.path.join(work, "bundle.pem")
    with open(bundle, "w") as out:
        for pem in (pki[0], os.path.join(work, "edge.pem")):
            with open(pem) as f:
                out.write(f.read())
    return bundle
