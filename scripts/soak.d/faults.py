"""The faults of the soak. Each has a kind, a length and two steps: `begin`
puts it in place, `end` takes it away. `silent` faults are ones the program
must notice by itself (nothing closes its connection)."""
import os
import resource
import signal
import subprocess
import time


class Fault:
    kind = "fault"
    silent = False
    # Connection attempts during it lose their SYN: they retry on the kernel's schedule.
    syn_dropped = False
    # It kills a peer process, whose kernel ends that process's connections with a
    # FIN: an end no tunnel can tell from a real one.
    kills_a_peer = False
    # The outage it causes is the origin's, not the tunnel's: left out of availability.
    origin_down = False

    def __init__(self, seconds):
        self.seconds = seconds

    def begin(self, soak):
        pass

    def end(self, soak):
        pass


class ProxyFault(Fault):
    """A network fault of the fault proxy, on the Edge route or the origin route."""

    def __init__(self, kind, seconds, route, **settings):
        super().__init__(seconds)
        self.kind, self.route, self.settings = kind, route, settings

    def begin(self, soak):
        soak.proxy.set(self.route, **self.settings)

    def end(self, soak):
        soak.proxy.clear(self.route)


class ProxyAction(Fault):
    """A one-shot action on the live connections of a route (reset, half-close)."""

    def __init__(self, kind, route, action):
        super().__init__(0)
        self.kind, self.route, self.action = kind, route, action

    def begin(self, soak):
        getattr(soak.proxy, self.action)(self.route)


class Blackhole(ProxyFault):
    silent = True

    def __init__(self, seconds):
        super().__init__("blackhole (proxy)", seconds, "edge", blackhole=True)


class NftBlackhole(Fault):
    """Packets to and from the client's Edge port dropped by the kernel."""
    kind = "blackhole (nftables)"
    silent = True
    syn_dropped = True
    TABLE = "orvantis_soak"

    def begin(self, soak):
        port = soak.proxy.port("edge")
        run_nft(f"add table inet {self.TABLE}")
        run_nft(f"add chain inet {self.TABLE} input {{ type filter hook input priority 0 ; }}")
        run_nft(f"add rule inet {self.TABLE} input tcp dport {port} drop")
        run_nft(f"add rule inet {self.TABLE} input tcp sport {port} drop")

    def end(self, soak):
        remove_nft_table()

    @staticmethod
    def available():
        try:
            run_nft(f"add table inet {NftBlackhole.TABLE}")
        except (OSError, subprocess.CalledProcessError) as e:
            return f"nftables unavailable: {e}"
        remove_nft_table()
        return None


def run_nft(command):
    subprocess.run(["nft", *command.split()], check=True, capture_output=True)


def remove_nft_table():
    subprocess.run(["nft", "delete", "table", "inet", NftBlackhole.TABLE], capture_output=True)


class HungEdge(Fault):
    """The Edge's process stopped: its kernel still accepts and acknowledges."""
    kind = "hung Edge (SIGSTOP)"
    silent = True

    def begin(self, soak):
        soak.edge.send(signal.SIGSTOP)

    def end(self, soak):
        soak.edge.send(signal.SIGCONT)


class EdgeDown(Fault):
    """The Edge killed, and started again after `seconds`."""
    kills_a_peer = True

    def __init__(self, seconds, kind="Edge killed and restarted"):
        super().__init__(seconds)
        self.kind = kind

    def begin(self, soak):
        soak.edge.stop(signal.SIGKILL)

    def end(self, soak):
        soak.start_edge()


class EdgeAdmin(Fault):
    """A dev Edge admin command: `drop` cuts the client, `drain N` asks it to reconnect."""

    def __init__(self, kind, command):
        super().__init__(0)
        self.kind, self.command = kind, command

    def begin(self, soak):
        soak.edge_admin(self.command)


class ClientSleep(Fault):
    """The program stopped and continued: a laptop that sleeps."""
    kind = "client asleep (SIGSTOP)"

    def begin(self, soak):
        soak.client.send(signal.SIGSTOP)

    def end(self, soak):
        soak.client.send(signal.SIGCONT)


class OriginDown(Fault):
    kind = "origin stopped and restarted"
    origin_down = True
    kills_a_peer = True

    def begin(self, soak):
        soak.stop_origin()

    def end(self, soak):
        soak.start_origin()


class ControlPlaneFailing(Fault):
    """Grant refreshes of the tray answered with 5xx or later than it waits."""
    kind = "Control Plane failing"

    def begin(self, soak):
        soak.cp.fail()

    def end(self, soak):
        soak.cp.heal()


class DiskFull(Fault):
    """The state folder's disk filled up."""
    kind = "state disk full"

    def begin(self, soak):
        self.path = os.path.join(soak.state, "filler")
        with open(self.path, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass

    def end(self, soak):
        os.unlink(self.path)


class FewDescriptors(Fault):
    """The program's descriptor limit lowered to a few more than it holds."""
    kind = "descriptor limit lowered"

    def begin(self, soak):
        pid = soak.client.proc.pid
        self.before = resource.prlimit(pid, resource.RLIMIT_NOFILE)
        held = len(os.listdir(f"/proc/{pid}/fd"))
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (held + 8, self.before[1]))

    def end(self, soak):
        resource.prlimit(soak.client.proc.pid, resource.RLIMIT_NOFILE, self.before)


def schedule(long_run, nft_ok, rng):
    """One round of every fault, with lengths for a long run or a short one."""
    s = (lambda long, short: long if long_run else short)
    faults = [
        ProxyFault("latency 150±50 ms", s(60, 6), "edge", latency_ms=150, jitter_ms=50),
        ProxyFault("bandwidth 256 KiB/s", s(60, 6), "edge", bandwidth_bps=256 * 1024 * 8),
        ProxyFault("writes sliced 1-64 B", s(60, 6), "edge", slice=[1, 64]),
        ProxyFault("closed after 256 KiB", s(60, 6), "edge", close_after_bytes=256 * 1024),
        ProxyAction("reset", "edge", "reset"),
        ProxyAction("half-close", "edge", "half_close"),
        HungEdge(s(90, 33)),
        EdgeDown(1),
        EdgeAdmin("Edge drops the client", "drop"),
        ClientSleep(s(rng.randint(30, 120), 20)),
        OriginDown(s(10, 3)),
        ProxyFault("origin latency 100 ms", s(30, 4), "origin", latency_ms=100),
        ProxyAction("origin reset", "origin", "reset"),
        DiskFull(s(60, 5)),
        FewDescriptors(s(60, 5)),
    ]
    if nft_ok:
        faults.insert(6, NftBlackhole(s(60, 33)))
    if long_run or not nft_ok:
        faults.insert(6, Blackhole(s(60, 33)))
    if long_run:
        faults.append(EdgeAdmin("Edge asks for a drain", "drain 2"))
        faults.append(EdgeDown(300, "Edge down for 5 minutes"))
    return faults


def now():
    return time.monotonic()
