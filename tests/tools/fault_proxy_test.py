"""The fault proxy (tools/fault-proxy) between a loopback client and a threaded server: bulk traffic passes intact,
each fault and action does what it says, the control API refuses what it does not know.

Usage: fault_proxy_test.py --proxy PATH
"""

import argparse
import hashlib
import http.client
import os
import socket
import struct
import sys
import threading
import time
import unittest

parser = argparse.ArgumentParser()
parser.add_argument("--proxy", required=True)
ARGS, REST = parser.parse_known_args()
sys.path.insert(0, os.path.dirname(os.path.abspath(ARGS.proxy)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inspector"))
from fault_proxy import ControlError, FaultProxy  # noqa: E402
import harness  # noqa: E402

GUARD_SECS = 10
CHUNK = 64 * 1024
BULK = os.urandom(4 * 1024 * 1024) * 4  # 16 MiB


def eventually(predicate):
    """True as soon as `predicate` holds (polled often: these waits are short)."""
    return harness.eventually(predicate, timeout=GUARD_SECS, step=0.01)


class Record:
    """What one server connection received, and how it ended ("eof", "reset" or "sent reset")."""

    def __init__(self):
        self.sizes = []
        self.total = 0
        self.head = bytearray()  # the first 64 KiB
        self.digest = hashlib.sha256()
        self.end = None

    def add(self, data):
        self.sizes.append(len(data))
        self.total += len(data)
        self.digest.update(data)
        self.head += data[:CHUNK - len(self.head)]


class Upstream:
    """A loopback TCP server on threads. Modes: "echo" (sends back what it reads and passes a FIN on), "sink"
    (only reads), "reset" (resets the connection once something arrives)."""

    def __init__(self, mode="echo"):
        self.mode = mode
        self.records = []
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            record = Record()
            self.records.append(record)
            threading.Thread(target=self.serve, args=(sock, record), daemon=True).start()

    def serve(self, sock, record):
        with sock:
            while True:
                try:
                    data = sock.recv(CHUNK)
                except OSError:
                    record.end = "reset"
                    return
                if not data:
                    break
                record.add(data)
                if self.mode == "reset":
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    record.end = "sent reset"
                    return
                if self.mode == "echo":
                    try:
                        sock.sendall(data)
                    except OSError:
                        pass
            record.end = "eof"

    def close(self):
        self.listener.close()


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=GUARD_SECS)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def recv_exactly(sock, n):
    data = bytearray()
    while len(data) < n:
        more = sock.recv(n - len(data))
        if not more:
            break
        data += more
    return bytes(data)


def round_trip(sock, message=b"ping"):
    sock.sendall(message)
    return recv_exactly(sock, len(message))


class FaultProxyTest(unittest.TestCase):
    def start(self, mode="echo", **extra_routes):
        """An upstream server and a proxy whose route "a" leads to it (plus `extra_routes`: name -> port)."""
        self.upstream = Upstream(mode)
        self.addCleanup(self.upstream.close)
        self.proxy = FaultProxy.start({"a": (0, self.upstream.port), **{k: (0, v) for k, v in extra_routes.items()}})
        self.addCleanup(self.proxy.close)
        return self.proxy

    def connect(self, route="a"):
        sock = connect(self.proxy.port(route))
        self.addCleanup(sock.close)
        return sock

    def live(self, route="a"):
        return self.proxy.routes()[route]["live"]

    def test_passthrough_carries_bulk_both_ways_intact_and_passes_fin_on(self):
        self.start()
        sock = self.connect()
        payload = BULK + BULK[:4 * 1024 * 1024]  # 20 MiB

        def send():
            sock.sendall(payload)
            sock.shutdown(socket.SHUT_WR)  # its FIN must reach the server, whose FIN must come back

        sender = threading.Thread(target=send)
        sender.start()
        echoed, total = hashlib.sha256(), 0
        while data := sock.recv(1 << 20):
            echoed.update(data)
            total += len(data)
        sender.join()
        expected = hashlib.sha256(payload).hexdigest()
        self.assertEqual(total, len(payload))
        self.assertEqual(echoed.hexdigest(), expected)
        record = self.upstream.records[0]
        self.assertTrue(eventually(lambda: record.end is not None))
        self.assertEqual((record.end, record.total, record.digest.hexdigest()), ("eof", len(payload), expected))
        sock.close()
        self.assertTrue(eventually(lambda: self.live() == 0))

    def test_latency_delays_the_directions_it_applies_to(self):
        self.start()
        cases = [({"latency_ms": 100, "jitter_ms": 20}, 0.16), ({"latency_ms": 100, "direction": "up"}, 0.1)]
        for fault, least in cases:
            with self.subTest(**fault):
                self.proxy.set("a", **fault)
                sock = self.connect()
                start = time.monotonic()
                self.assertEqual(round_trip(sock), b"ping")
                elapsed = time.monotonic() - start
                self.assertGreaterEqual(elapsed, least)  # check-tests: allow time-taken (the delay is the fault)

    def test_bandwidth_bounds_the_throughput(self):
        self.start("sink")
        rate = 256 * 1024  # bytes per second; the fault is in bits
        self.proxy.set("a", bandwidth_bps=rate * 8)
        sock = self.connect()
        start = time.monotonic()
        sock.sendall(BULK[:rate // 2])
        self.assertTrue(eventually(lambda: self.upstream.records and self.upstream.records[0].total == rate // 2))
        elapsed = time.monotonic() - start
        # A full bucket of 5 KiB may pass at once; the rest takes its time.
        self.assertGreaterEqual(elapsed, 0.45)  # check-tests: allow time-taken (the rate limit is the fault)

    def test_blackhole_holds_live_and_new_connections_then_every_byte_arrives(self):
        self.start("sink")
        held = self.connect()
        held.sendall(b"x")
        self.assertTrue(eventually(lambda: self.upstream.records and self.upstream.records[0].total == 1))
        self.proxy.set("a", blackhole=True)
        sender = threading.Thread(target=held.sendall, args=(BULK,), daemon=True)
        sender.start()
        new = self.connect()
        new.sendall(b"hello")
        time.sleep(0.3)  # check-tests: allow fixed-sleep (a measure of stillness: nothing may pass meanwhile)
        self.assertEqual(self.upstream.records[0].total, 1)
        self.assertEqual(len(self.upstream.records), 1)  # the new connection has not reached the target
        self.assertTrue(sender.is_alive())  # back-pressure: the proxy stopped reading, the kernel buffers are full
        self.assertEqual(self.live(), 2)
        self.proxy.clear("a")
        sender.join(GUARD_SECS)
        records = self.upstream.records
        self.assertTrue(eventually(lambda: len(records) == 2 and records[0].total == 1 + len(BULK)))
        self.assertEqual(records[0].digest.hexdigest(), hashlib.sha256(b"x" + BULK).hexdigest())
        self.assertTrue(eventually(lambda: bytes(records[1].head) == b"hello"))

    def test_slice_cuts_each_write_into_small_pieces(self):
        self.start()
        self.proxy.set("a", slice=[1, 8], delay_us=20000)
        sock = self.connect()
        message = bytes(range(64))
        self.assertEqual(round_trip(sock, message), message)
        record = self.upstream.records[0]
        self.assertEqual(bytes(record.head), message)
        self.assertLessEqual(max(record.sizes), 8, record.sizes)
        self.assertGreaterEqual(len(record.sizes), 8)

    def test_close_after_bytes_closes_once_that_many_have_passed_since_it_was_set(self):
        self.start("sink")
        sock = self.connect()
        sock.sendall(b"b" * 1000)
        record = lambda: self.upstream.records and self.upstream.records[0]  # noqa: E731
        self.assertTrue(eventually(lambda: record() and record().total == 1000))
        self.proxy.set("a", close_after_bytes=5000)

        def send():
            try:
                sock.sendall(BULK[:1024 * 1024])
            except OSError:
                pass  # the proxy closed it

        threading.Thread(target=send, daemon=True).start()
        self.assertTrue(eventually(lambda: record().end is not None))
        self.assertEqual((record().end, record().total), ("eof", 6000))
        try:
            self.assertEqual(sock.recv(10), b"")
        except ConnectionResetError:
            pass  # a close with unread bytes in the proxy's socket is sent as a reset by the kernel
        self.assertTrue(eventually(lambda: self.live() == 0))

    def test_refuse_and_a_refusing_target_reset_the_client(self):
        with socket.create_server(("127.0.0.1", 0)) as closed:
            down_port = closed.getsockname()[1]
        self.start(down=down_port)
        self.proxy.set("a", refuse=True)
        for route in ("a", "down"):
            with self.subTest(route=route):
                with self.assertRaises(ConnectionResetError):  # on loopback the reset may beat connect()
                    round_trip(self.connect(route))
        self.assertEqual(self.upstream.records, [])  # refused without connecting upstream
        self.proxy.clear("a")
        self.assertEqual(round_trip(self.connect()), b"ping")
        self.assertEqual([self.proxy.routes()[r]["accepted"] for r in ("a", "down")], [2, 1])

    def test_a_reset_from_the_action_or_the_server_reaches_the_client(self):
        for mode in ("echo", "reset"):
            with self.subTest(mode=mode):
                self.start(mode)
                sock = self.connect()
                if mode == "echo":
                    self.assertEqual(round_trip(sock), b"ping")
                    self.assertEqual(self.proxy.reset("a"), 1)
                with self.assertRaises(ConnectionResetError):
                    round_trip(sock)
                record = self.upstream.records[0]
                self.assertTrue(eventually(lambda: record.end is not None))
                self.assertEqual(record.end, "reset" if mode == "echo" else "sent reset")
                self.assertTrue(eventually(lambda: self.live() == 0))

    def test_half_close_sends_eof_and_keeps_reading(self):
        self.start()
        sock = self.connect()
        self.assertEqual(round_trip(sock), b"ping")
        self.assertEqual(self.proxy.half_close("a"), 1)
        self.assertEqual(sock.recv(10), b"")
        record = self.upstream.records[0]
        self.assertTrue(eventually(lambda: record.end == "eof"))  # the server got its EOF too
        sock.sendall(b"still open")  # the proxy still reads; the bytes have nowhere to go
        self.assertEqual(self.live(), 1)  # until the client closes as well
        sock.close()
        self.assertTrue(eventually(lambda: self.live() == 0))

    def test_half_close_toward_the_client_only_lets_the_client_still_send(self):
        self.start()
        sock = self.connect()
        self.assertEqual(round_trip(sock), b"ping")
        self.assertEqual(self.proxy.half_close("a", "down"), 1)
        self.assertEqual(sock.recv(10), b"")
        sock.sendall(b"after")
        sock.shutdown(socket.SHUT_WR)
        record = self.upstream.records[0]
        self.assertTrue(eventually(lambda: record.end == "eof"))
        self.assertEqual(bytes(record.head), b"pingafter")
        self.assertTrue(eventually(lambda: self.live() == 0))

    def test_routes_and_accepts_report_what_happened(self):
        self.start()
        self.proxy.set("a", latency_ms=1, direction="down")
        before = time.monotonic()
        for _ in range(2):
            self.assertEqual(round_trip(self.connect()), b"ping")
        after = time.monotonic()
        route = self.proxy.routes()["a"]
        self.assertEqual(route, {"listen": self.proxy.port("a"), "target": f"127.0.0.1:{self.upstream.port}",
                                 "fault": {"latency_ms": 1, "direction": "down"}, "accepted": 2, "live": 2})
        accepts = self.proxy.accepts("a")
        self.assertEqual(len(accepts), 2)
        self.assertTrue(before <= accepts[0] <= accepts[1] <= after, (before, accepts, after))

    def test_control_api_refuses_unknown_routes_keys_and_bodies(self):
        self.start()
        cases = [
            ("GET", "/routes/nope/accepts", None, 404),
            ("PUT", "/routes/nope/fault", b"{}", 404),
            ("POST", "/routes/nope/reset", None, 404),
            ("POST", "/routes/nope/half_close", None, 404),
            ("GET", "/nothing", None, 404),
            ("DELETE", "/routes/a/fault", None, 404),
            ("PUT", "/routes/a/fault", b'{"latency": 5}', 400),
            ("PUT", "/routes/a/fault", b'{"slice": [9, 3]}', 400),
            ("PUT", "/routes/a/fault", b'{"bandwidth_bps": 0}', 400),
            ("PUT", "/routes/a/fault", b'{"blackhole": 1}', 400),
            ("PUT", "/routes/a/fault", b'{"direction": "sideways"}', 400),
            ("PUT", "/routes/a/fault", b"[1]", 400),
            ("PUT", "/routes/a/fault", b"{not json", 400),
            ("POST", "/routes/a/half_close", b'{"direction": "left"}', 400),
        ]
        for method, path, body, status in cases:
            with self.subTest(method=method, path=path, body=body):
                conn = http.client.HTTPConnection("127.0.0.1", self.proxy.control, timeout=GUARD_SECS)
                conn.request(method, path, body=body)
                response = conn.getresponse()
                self.assertEqual(response.status, status, response.read())
                conn.close()
        self.assertEqual(self.proxy.routes()["a"]["fault"], {})  # nothing refused was kept
        with self.assertRaises(ControlError) as caught:
            self.proxy.set("a", lateny_ms=5)
        self.assertEqual(caught.exception.status, 400)

    def test_exits_when_its_input_closes_or_on_sigterm(self):
        self.start()
        self.assertEqual(self.proxy.close(), 0)
        other = FaultProxy.start({"a": (0, self.upstream.port)})
        other.proc.terminate()
        self.assertEqual(other.proc.wait(GUARD_SECS), 0)
        other.close()


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + REST, verbosity=2)
