"""The processes of the soak: the dev Edge, the local services, the fault
proxy, the scripted Control Plane, `orvantis up` and `orvantis tray`. Every
child's output is kept line by line with the time it arrived."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_port_run(count):
    """The first of `count` consecutive ports free for TCP and UDP."""
    for base in range(21000, 60000, 97):
        if all(_free_both(base + i) for i in range(count)):
            return base
    raise RuntimeError("no free port range")


def _free_both(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


class Child:
    """A child process whose output lines are kept as (monotonic time, text)."""

    def __init__(self, name, argv, env=None):
        self.name, self.argv, self.env = name, argv, env
        self.lines = []
        self.start()

    def start(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=self.env)
        self.started = time.monotonic()
        threading.Thread(target=self._read, args=(self.proc,), daemon=True).start()

    def _read(self, proc):
        for raw in proc.stdout:
            self.lines.append((time.monotonic(), raw.decode("utf-8", "replace").rstrip("\n")))

    def wait_for(self, text, timeout=60, since=0.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, line in list(self.lines):
                if t >= since and text in line:
                    return line
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{self.name}: no line with {text!r}; last lines: {self.tail()}")

    def tail(self, n=15):
        return "\n".join(line for _, line in self.lines[-n:])

    def alive(self):
        return self.proc.poll() is None

    def send(self, sig):
        if self.alive():
            self.proc.send_signal(sig)

    def stop(self, sig=signal.SIGTERM, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1, for the Edge and the Control Plane."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"],
                   check=True, capture_output=True)
    return cert, key


GRANT = {"ok": True, "data": {"endpoint": "https://pangolin.test:8443", "wildcard_domain": "*.p.test",
                              "site_id": "s1", "pangolin_site_id": 7, "nice_id": "soak-site",
                              "newt_id": "newt-soak", "newt_secret": "soak-secret-9f2", "tunnels": []}}


class ControlPlane:
    """The scripted Control Plane over TLS; `fail()` makes grant refreshes fail
    (5xx and answers slower than the client waits), `heal()` ends that."""

    def __init__(self, folder, cert, key):
        self.script = os.path.join(folder, "cp-script.json")
        self.log = os.path.join(folder, "cp-log.jsonl")
        self.heal()
        self.child = Child("control plane", ["/usr/bin/python3", os.path.join(ROOT, "tools/control-plane/server.py"),
                                             "--script", self.script, "--log", self.log, "--cert", cert,
                                             "--key", key])
        self.port = int(self.child.wait_for("PORT ").split()[1])

    def _write(self, routes):
        tmp = self.script + ".tmp"
        with open(tmp, "w") as f:
            json.dump({"routes": routes}, f)
        os.replace(tmp, self.script)

    def heal(self):
        self._write({"GET /api/v1/pangolin/grant": {"status": 200, "json": GRANT}})

    def fail(self):
        slow = {"status": 200, "json": GRANT, "delay_ms": 45000}
        broken = {"status": 503, "body": "upstream unavailable"}
        self._write({"GET /api/v1/pangolin/grant": [broken, slow, broken, broken, slow]})

    def grant_requests(self):
        """Monotonic-clock-free: how many grant requests were logged so far."""
        try:
            with open(self.log, encoding="utf-8") as f:
                return sum(1 for line in f if "/api/v1/pangolin/grant" in line)
        except FileNotFoundError:
            return 0


def process_figures(pid):
    """Resident memory (KiB) and open descriptors of a process."""
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return rss, len(os.listdir(f"/proc/{pid}/fd"))


def pids_of(executable):
    """Processes running this file (the tray's newt child)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe") == executable:
                    found.append(int(entry))
            except OSError:
                pass
    return found
