"""One soak: starts the stack, keeps the load going, runs the faults, measures."""
import http.client
import json
import os
import signal
import socket
import subprocess
import threading
import time

import faults
import load
from fault_proxy import FaultProxy
from stack import ROOT, Child, ControlPlane, free_port, free_port_run, make_certificate, pids_of, process_figures

RECOVERY_LIMIT = 150  # seconds: a tunnel not back by then counts as never back
SAMPLE_EVERY = 5


class Soak:
    def __init__(self, args, work, rng):
        self.args, self.work, self.rng = args, work, rng
        self.long_run = args.minutes > 5
        self.edge = self.origin = self.proxy = self.cp = self.client = self.tray = None
        self.stop_load = threading.Event()
        self.workers, self.samples, self.records, self.notes = [], [], [], []
        self.origin_stats = {}
        self.state = os.path.join(work, "state")
        os.makedirs(self.state)
        self.small_disk = self._mount_small_disk()

    # ---- the stack --------------------------------------------------------

    def _mount_small_disk(self):
        if os.environ.get("ORVANTIS_SOAK_INSIDE") != "1":
            self.notes.append("state folder not on a tmpfs (not root in a namespace): no full-disk fault")
            return False
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", self.state], check=True)
        return True

    def start(self):
        self.cert, self.key = make_certificate(self.work)
        self.public_base = free_port_run(4)
        self.edge_port, self.admin_port = free_port(), free_port()
        self.ports = {"http": free_port(), "ws": free_port(), "tcp": free_port(),
                      "udp": free_port(socket.SOCK_DGRAM)}
        self.start_edge()
        self.start_origin()
        self.proxy = FaultProxy.start({"edge": (0, self.edge_port), "origin": (0, self.ports["http"])})
        self.cp = ControlPlane(self.work, self.cert, self.key)
        self.start_tray()
        self.start_client()

    def start_edge(self):
        argv = [self.args.edge, "--listen", f"127.0.0.1:{self.edge_port}", "--admin", f"127.0.0.1:{self.admin_port}",
                "--cert", self.cert, "--key", self.key, "--public-base-port", str(self.public_base)]
        if self.edge is None:
            self.edge = Child("edge", argv)
        else:
            self.edge.start()
        self.edge.wait_for("ready", since=self.edge.started)

    def edge_admin(self, command):
        with socket.create_connection(("127.0.0.1", self.admin_port), timeout=10) as conn:
            conn.sendall(command.encode() + b"\n")
            return conn.makefile("rb").readline().decode()

    def start_origin(self):
        argv = ["/usr/bin/python3", os.path.join(ROOT, "scripts/soak.d/origin.py")]
        for name, port in self.ports.items():
            argv += ["--" + name, str(port)]
        if self.origin is None:
            self.origin = Child("origin", argv)
        else:
            self.origin.start()
        self.origin.wait_for("ready", since=self.origin.started)

    def stop_origin(self):
        self.collect_origin_stats()
        self.origin.stop()

    def collect_origin_stats(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.ports["http"], timeout=10)
        try:
            conn.request("GET", "/stats")
            for key, n in json.loads(conn.getresponse().read()).items():
                self.origin_stats[key] = self.origin_stats.get(key, 0) + n
        except (OSError, ValueError) as e:
            self.notes.append(f"origin figures not read: {e}")
        finally:
            conn.close()

    def env(self, home):
        os.makedirs(home, exist_ok=True)
        return dict(os.environ, HOME=home, XDG_CONFIG_HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                    ORVANTIS_CREDS_FILE=os.path.join(home, "creds.toml"), SSL_CERT_FILE=self.cert,
                    ORVANTIS_NO_AUTO_UPDATE="1", NO_COLOR="1")

    def start_client(self):
        self.inspect_port = free_port()
        project = os.path.join(self.work, "orvantis.toml")
        p = self.ports
        with open(project, "w") as f:
            f.write(f"inspect_port = {self.inspect_port}\n"
                    f'[[tunnels]]\nname = "web"\nprotocol = "http"\nlocal_port = {self.proxy.port("origin")}\n'
                    f'[[tunnels]]\nname = "ws"\nprotocol = "http"\nlocal_port = {p["ws"]}\n'
                    f'[[tunnels]]\nname = "tcp"\nprotocol = "tcp"\nlocal_port = {p["tcp"]}\n'
                    f'[[tunnels]]\nname = "udp"\nprotocol = "udp"\nlocal_port = {p["udp"]}\n')
        argv = [self.args.orvantis, "--token", "dev-token", "--edge-addr", f"127.0.0.1:{self.proxy.port('edge')}",
                "--backend", "native", "up", project]
        self.client = Child("orvantis up", argv, self.env(os.path.join(self.state, "client")))
        self.client.wait_for("Nhấn Ctrl+C")
        self.addresses = load.Addresses(self.inspect_port)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            body = self.addresses.refresh()
            if body["connection"] == "connected" and len(body["tunnels"]) == 4:
                return
            time.sleep(0.2)
        raise RuntimeError("the tunnels did not come up: " + self.client.tail())

    def start_tray(self):
        home = os.path.join(self.state, "tray")
        argv = [self.args.orvantis, "--control-url", f"https://127.0.0.1:{self.cp.port}", "--token", "tok", "tray"]
        self.tray = Child("orvantis tray", argv, self.env(home))
        self.tray.wait_for("Đang kết nối")
        self.newt = os.path.join(home, "data/Orvantis/bin/newt-1.20.0")

    # ---- load and sampling ------------------------------------------------

    def start_load(self):
        a, p, stop = self.addresses, self.ports, self.stop_load
        web = self.proxy.port("origin")
        self.probe = load.Probe(a, web, stop)
        self.workers = [self.probe, load.KeepAlive(a, web, stop), load.BulkHttp(a, web, stop, 4 << 20),
                        load.BulkHttp(a, web, stop, 256 << 10), load.TcpEcho(a, p["tcp"], stop),
                        load.UdpEcho(a, p["udp"], stop), load.WebSocket(a, p["ws"], stop),
                        load.Inspector(a, None, stop)]
        for w in self.workers:
            w.start()
        threading.Thread(target=self._sample, daemon=True).start()

    def _sample(self):
        while not self.finished.is_set():
            for name, child in (("client", self.client), ("tray", self.tray)):
                try:
                    rss, fds = process_figures(child.proc.pid)
                    self.samples.append({"t": time.monotonic(), "who": name, "rss_kib": rss, "fds": fds})
                except OSError:
                    pass
            self.finished.wait(SAMPLE_EVERY)

    # ---- faults -----------------------------------------------------------

    def run_fault(self, fault):
        began = time.monotonic()
        print(f"soak: {fault.kind} ({fault.seconds:g} s)", flush=True)
        fault.begin(self)
        self._wait(fault.seconds)
        ended = time.monotonic()
        fault.end(self)
        recovered = self.wait_recovery(ended)
        self.records.append({"kind": fault.kind, "began": began, "ended": ended, "recovered": recovered,
                             "silent": fault.silent, "origin_down": fault.origin_down,
                             "syn_dropped": fault.syn_dropped, "kills_a_peer": fault.kills_a_peer})
        self.check_alive(fault.kind)

    def _wait(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            time.sleep(min(0.2, max(0.0, deadline - time.monotonic())))

    def wait_recovery(self, ended):
        deadline = ended + RECOVERY_LIMIT
        while time.monotonic() < deadline:
            answered = [started for started, ok in list(self.probe.series) if ok and started >= ended]
            if answered:
                return answered[0]
            time.sleep(0.1)
        return None

    def check_alive(self, during):
        for child in (self.client, self.tray, self.edge):
            if not child.alive() and child is not self.edge:
                raise RuntimeError(f"{child.name} ended during «{during}» with status {child.proc.returncode}:\n"
                                   + child.tail())

    def control_plane_failing(self, after, seconds):
        def run():
            if self.finished.wait(after):
                return
            began = time.monotonic()
            grants = self.cp.grant_requests()
            self.cp.fail()
            self.finished.wait(seconds)
            self.cp.heal()
            self.cp_window = {"began": began, "ended": time.monotonic(), "requests_before": grants,
                              "requests_during": self.cp.grant_requests() - grants}
        self.cp_window = None
        threading.Thread(target=run, daemon=True).start()

    # ---- the whole run ----------------------------------------------------

    def run(self):
        import report
        self.finished = threading.Event()
        self.start()
        self.t0 = time.monotonic()
        deadline = self.t0 + self.args.minutes * 60
        self.start_load()
        self._wait(60 if self.long_run else 10)
        self.first_minute = self.t0 + 60  # the figures memory must come back to once the load stops
        self.control_plane_failing(20 if not self.long_run else 300, 45 if not self.long_run else 120)
        nft = faults.NftBlackhole.available()
        if nft:
            self.notes.append(nft)
        rounds, fitted = 0, True
        while fitted:
            plan = faults.schedule(self.long_run, nft is None, self.rng)
            if not self.small_disk:
                plan = [f for f in plan if not isinstance(f, faults.DiskFull)]
            for fault in plan:
                if self.long_run and time.monotonic() + fault.seconds > deadline:
                    fitted = False  # the rest of the time is load alone
                    break
                self.run_fault(fault)
                self._wait(20 if self.long_run else 2)
            rounds += fitted
            fitted = fitted and self.long_run
        self._wait(max(0.0, (deadline if self.long_run else self.t0 + 45) - time.monotonic()))
        self.stop_load.set()
        loaded_until = time.monotonic()
        for w in self.workers:
            w.join(30)
        self._wait(10 if not self.long_run else 30)
        idle = process_figures(self.client.proc.pid)
        self.newt_running = self.newt_count()
        if self.cp_window:
            w = self.cp_window
            w["requests_after"] = self.cp.grant_requests() - w["requests_before"] - w["requests_during"]
        self.finished.set()
        self.collect_origin_stats()
        self.exit_codes = {c.name: c.stop(signal.SIGINT, timeout=20) for c in (self.client, self.tray)}
        self.newt_left = self.newt_count()
        return report.figures(self, rounds, loaded_until, idle)

    def close(self):
        if self.args.logs:
            self.write_logs(self.args.logs)
        if getattr(self, "finished", None):
            self.finished.set()
        self.stop_load.set()
        faults.remove_nft_table()
        for child in (self.client, self.tray, self.edge, self.origin):
            if child is not None:
                child.send(signal.SIGCONT)
                child.stop()
        if self.cp:
            self.cp.child.stop()
        if self.proxy:
            self.proxy.close()
        if self.small_disk:
            subprocess.run(["umount", "-l", self.state])

    def write_logs(self, folder):
        """Every child's output, each line with its time from the start."""
        os.makedirs(folder, exist_ok=True)
        t0 = getattr(self, "t0", 0.0)
        for child in (self.client, self.tray, self.edge, self.origin):
            if child is not None:
                with open(os.path.join(folder, child.name.replace(" ", "-") + ".log"), "w") as f:
                    for t, line in child.lines:
                        f.write(f"{t - t0:9.2f} {line}\n")
        with open(os.path.join(folder, "faults.log"), "w") as f:
            for r in self.records:
                f.write(f"{r['began'] - t0:9.2f} {r['ended'] - t0:9.2f} {r['kind']}\n")

    def newt_count(self):
        return len(pids_of(self.newt))
