#!/usr/bin/env python3
"""TCP fault proxy for soak tests, on loopback: it sits between a client and a server and injects network faults.

  fault_proxy.py --route 'NAME=127.0.0.1:LISTEN_PORT>127.0.0.1:TARGET_PORT' [--route ...] [--control 127.0.0.1:0]

A port of 0 is chosen by the system. On start it prints "route NAME PORT" per route, "control PORT" and "ready";
it exits when its standard input closes or on SIGTERM.

Faults are a dict per route, set with PUT /routes/NAME/fault (the new dict replaces the old; {} clears all). They
apply to live and new connections, in both directions unless "direction" is "up" (client to target) or "down":
  latency_ms, jitter_ms  each chunk is delivered latency +- uniform jitter after it was read, in order
  bandwidth_bps          bits per second, per connection and direction (a token bucket of about 20 ms)
  blackhole              true: nothing is read nor written (the kernel buffers fill and TCP holds the sender);
                         nothing is closed. A new connection is accepted but the target is not connected until the
                         blackhole (in either direction) is lifted, as a silent partition would look to the target.
                         Then every held byte goes on.
  slice, delay_us        [MIN, MAX]: each write is cut into pieces of MIN..MAX bytes sent one by one, each after the
                         previous one is in the kernel, with delay_us between (default 0: a bare yield)
  close_after_bytes      N: once N bytes (counted from when the fault was set) have been written through a
                         connection, it is closed on both sides (a plain close; the kernel still resets a side whose
                         unread bytes it holds). Exactly N bytes pass.
  refuse                 true: new connections are reset at once, the target is not connected
Actions on the live connections of a route: POST /routes/NAME/reset (RST both sides) and POST /routes/NAME/half_close
(shutdown(SHUT_WR) toward both peers, or only one with the body {"direction": "down"} toward the client or "up" toward
the target; bytes read afterwards for a shut side are dropped; the connection ends when both peers have closed).
GET /routes ({"NAME": {"listen", "target", "fault", "accepted" (refused ones too), "live"}}), GET
/routes/NAME/accepts (time.monotonic() of the last 10,000 accepts). An unknown route is 404, a bad fault 400.

Without faults, FIN is passed on as shutdown(SHUT_WR), RST as RST, and a target that refuses resets the client.
At most about 1 MiB waits in the proxy per connection and direction. Listening addresses must be loopback ones.

The FaultProxy class at the end drives the process from another Python script.
"""
import argparse
import asyncio
import collections
import http.client
import ipaddress
import json
import os
import random
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

CHUNK = 64 * 1024
QUEUE_LIMIT = 1024 * 1024
ACCEPTS_KEPT = 10000
EOF = b""


def rst_close(sock):
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def shut_write(sock):
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def check_fault(fault):
    """The error in a fault dict as text, or None."""
    if not isinstance(fault, dict):
        return "the fault must be a JSON object"

    def number(v, low=0):
        return isinstance(v, (int, float)) and not isinstance(v, bool) and v >= low

    def integer(v, low=0):
        return isinstance(v, int) and not isinstance(v, bool) and v >= low

    rules = {
        "latency_ms": number, "jitter_ms": number, "delay_us": number, "close_after_bytes": integer,
        "bandwidth_bps": lambda v: number(v) and v > 0,
        "blackhole": lambda v: isinstance(v, bool), "refuse": lambda v: isinstance(v, bool),
        "slice": lambda v: isinstance(v, list) and len(v) == 2 and integer(v[0], 1) and integer(v[1], v[0]),
        "direction": lambda v: v in ("up", "down", "both"),
    }
    for key, value in fault.items():
        if key not in rules:
            return f"unknown fault key {key!r}"
        if not rules[key](value):
            return f"bad value for {key}: {json.dumps(value)}"
    return None


class Signal:
    """Wakes every coroutine waiting on it; waiters check their own condition again."""

    def __init__(self):
        self._event = asyncio.Event()

    def notify(self):
        self._event.set()
        self._event = asyncio.Event()

    async def wait(self):
        await self._event.wait()


class Bucket:
    """Token bucket in bytes per second; its capacity (about 20 ms of traffic) is also the largest piece."""

    def __init__(self):
        self.tokens = None
        self.stamp = 0.0

    @staticmethod
    def burst(rate):
        return max(256, min(CHUNK, int(rate / 50)))

    async def take(self, n, rate):
        """Wait until `n` bytes may go. The bucket runs into debt rather than waiting for tokens, so time
        overslept counts for the next piece."""
        now = asyncio.get_running_loop().time()
        burst = self.burst(rate)
        self.tokens = burst if self.tokens is None else min(burst, self.tokens + (now - self.stamp) * rate)
        self.stamp = now
        self.tokens -= n
        if self.tokens < 0:
            await asyncio.sleep(-self.tokens / rate)


class Pipe:
    """One direction of a connection: reads `src`, queues, writes `dst`."""

    def __init__(self, conn, src, dst, direction):
        self.conn, self.src, self.dst, self.direction = conn, src, dst, direction
        self.items = collections.deque()  # (deliver at, bytes); EOF last
        self.queued = 0
        self.last_due = 0.0
        self.shut = False  # half-closed by the action: what is read is dropped
        self.bucket = Bucket()
        self.writer = None

    def fault(self):
        fault = self.conn.route.fault
        return fault if fault.get("direction", "both") in ("both", self.direction) else {}

    def held(self):
        return bool(self.fault().get("blackhole"))

    async def wait_until(self, ready):
        while not ready():
            await self.conn.signal.wait()

    async def read_loop(self):
        loop = asyncio.get_running_loop()
        while True:
            await self.wait_until(lambda: self.shut or (self.queued < QUEUE_LIMIT and not self.held()))
            try:
                data = await loop.sock_recv(self.src, CHUNK)
            except OSError:
                self.conn.abort(rst=True)  # a reset (or worse) is passed on as a reset
                return
            if self.shut:
                if not data:
                    return
                continue
            self.push(data)
            if not data:
                return

    def push(self, data):
        fault = self.fault()
        due = 0.0
        if fault.get("latency_ms") or fault.get("jitter_ms"):
            jitter = fault.get("jitter_ms", 0)
            delay = max(0.0, fault.get("latency_ms", 0) + random.uniform(-jitter, jitter)) / 1000
            due = max(self.last_due, asyncio.get_running_loop().time() + delay)
            self.last_due = due
        self.items.append((due, data))
        self.queued += len(data)
        self.conn.signal.notify()

    async def write_loop(self):
        loop = asyncio.get_running_loop()
        while True:
            await self.wait_until(lambda: self.items and not self.held())
            due, data = self.items[0]
            if due > loop.time():
                await asyncio.sleep(due - loop.time())
                continue  # a blackhole may have come meanwhile
            self.items.popleft()
            self.queued -= len(data)
            self.conn.signal.notify()
            if data is EOF or not data:
                shut_write(self.dst)
                return
            try:
                await self.send(data)
            except OSError:
                self.conn.abort(rst=True)
                return

    async def send(self, data):
        loop = asyncio.get_running_loop()
        fault = self.fault()
        if not any(k in fault for k in ("slice", "bandwidth_bps", "close_after_bytes", "blackhole")):
            await loop.sock_sendall(self.dst, data)
            return
        view = memoryview(data)
        pos = 0
        while pos < len(data):
            await self.wait_until(lambda: not self.held())
            fault = self.fault()
            size = len(data) - pos
            if "slice" in fault:
                size = min(size, random.randint(*fault["slice"]))
            if "bandwidth_bps" in fault:
                rate = fault["bandwidth_bps"] / 8
                size = min(size, Bucket.burst(rate))
                await self.bucket.take(size, rate)
            last = False
            if "close_after_bytes" in fault:
                left = fault["close_after_bytes"] - self.conn.counted
                if left <= 0:
                    self.conn.abort(rst=False)
                    return
                size = min(size, left)
                self.conn.counted += size  # before the await: the other direction counts too
                last = size == left
            await loop.sock_sendall(self.dst, view[pos:pos + size])
            pos += size
            if last:
                self.conn.abort(rst=False)
                return
            if "slice" in fault:
                await asyncio.sleep(fault.get("delay_us", 0) / 1e6)

    def half_close(self):
        """Shut the write side toward `dst` now; what is queued or read later for it is dropped."""
        if self.shut:
            return
        self.shut = True
        if self.writer is not None:
            self.writer.cancel()
        self.items.clear()
        self.queued = 0
        shut_write(self.dst)
        self.conn.signal.notify()


class Connection:
    def __init__(self, route, client):
        self.route = route
        self.client = client
        self.upstream = None
        self.signal = Signal()
        self.counted = 0  # bytes written under close_after_bytes since the fault was set
        self.rst = False
        self.pipes = []
        self.tasks = []
        self.task = None

    async def run(self):
        loop = asyncio.get_running_loop()
        try:
            while self.route.fault.get("blackhole"):
                await self.signal.wait()  # a silent partition: the target sees nothing yet
            self.upstream = socket.socket(self.route.family, socket.SOCK_STREAM)
            self.upstream.setblocking(False)
            try:
                await loop.sock_connect(self.upstream, self.route.target)
            except OSError:
                self.rst = True
                return
            self.upstream.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.pipes = [Pipe(self, self.client, self.upstream, "up"), Pipe(self, self.upstream, self.client, "down")]
            for pipe in self.pipes:
                pipe.writer = asyncio.create_task(pipe.write_loop())
                self.tasks += [asyncio.create_task(pipe.read_loop()), pipe.writer]
            for result in await asyncio.gather(*self.tasks, return_exceptions=True):
                if isinstance(result, Exception):  # a fault of the proxy itself: say so, end as a reset
                    print(f"fault_proxy: {self.route.name}: {result!r}", file=sys.stderr, flush=True)
                    self.rst = True
        finally:
            for task in self.tasks:
                task.cancel()
            for sock in (self.client, self.upstream):
                if sock is not None:
                    rst_close(sock) if self.rst else sock.close()
            self.route.live.discard(self)

    def abort(self, rst):
        """End the connection on both sides: with RST, or with a plain close."""
        self.rst = self.rst or rst
        if self.tasks:
            for task in self.tasks:
                task.cancel()
        elif self.task is not None:
            self.task.cancel()

    def half_close(self, direction):
        if not self.pipes:
            return False
        for pipe in self.pipes:
            if direction in ("both", pipe.direction):
                pipe.half_close()
        return True

    def fault_changed(self):
        self.counted = 0
        self.signal.notify()


def parse_address(text, loopback):
    host, _, port = text.rpartition(":")
    host = host.strip("[]")
    if loopback and not ipaddress.ip_address(host).is_loopback:
        raise ValueError(f"{host} is not a loopback address")
    return host, int(port)


class Route:
    def __init__(self, name, listen, target):
        self.name = name
        self.target = target
        self.family = socket.AF_INET6 if ":" in target[0] else socket.AF_INET
        self.fault = {}
        self.accepted = 0
        self.accepts = collections.deque(maxlen=ACCEPTS_KEPT)
        self.live = set()
        self.listener = socket.create_server(listen, family=socket.AF_INET6 if ":" in listen[0] else socket.AF_INET,
                                             backlog=512)
        self.listener.setblocking(False)
        self.port = self.listener.getsockname()[1]

    async def accept_loop(self):
        loop = asyncio.get_running_loop()
        while True:
            try:
                client, _ = await loop.sock_accept(self.listener)
            except OSError as e:
                print(f"fault_proxy: {self.name}: accept: {e}", file=sys.stderr, flush=True)
                await asyncio.sleep(0.1)
                continue
            self.accepted += 1
            self.accepts.append(time.monotonic())
            if self.fault.get("refuse"):
                rst_close(client)
                continue
            client.setblocking(False)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, client)
            self.live.add(conn)
            conn.task = asyncio.create_task(conn.run())

    def set_fault(self, fault):
        self.fault = dict(fault)
        for conn in list(self.live):
            conn.fault_changed()

    def describe(self):
        return {"listen": self.port, "target": f"{self.target[0]}:{self.target[1]}", "fault": self.fault,
                "accepted": self.accepted, "live": len(self.live)}


class Control:
    """The HTTP/1.1 + JSON control API, one request per connection."""

    def __init__(self, routes):
        self.routes = routes

    async def handle(self, reader, writer):
        try:
            request = await asyncio.wait_for(self.read_request(reader), 30)
            status, body = self.dispatch(*request) if request else (400, {"error": "bad request"})
            payload = json.dumps(body).encode()
            writer.write(f"HTTP/1.1 {status} {http.client.responses.get(status, '')}\r\n"
                         f"Content-Type: application/json\r\nContent-Length: {len(payload)}\r\n"
                         f"Connection: close\r\n\r\n".encode() + payload)
            await writer.drain()
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError):
            pass
        finally:
            writer.close()

    @staticmethod
    async def read_request(reader):
        line = (await reader.readline()).decode("latin-1").split()
        if len(line) != 3:
            return None
        length = 0
        while True:
            header = (await reader.readline()).decode("latin-1").strip()
            if not header:
                break
            name, _, value = header.partition(":")
            if name.strip().lower() == "content-length":
                if not value.strip().isdigit():
                    return None
                length = int(value)
        body = await reader.readexactly(length) if length else b""
        return line[0], line[1], body

    def dispatch(self, method, path, body):
        parts = path.split("?")[0].strip("/").split("/")
        if parts == ["routes"] and method == "GET":
            return 200, {name: route.describe() for name, route in self.routes.items()}
        if len(parts) != 3 or parts[0] != "routes":
            return 404, {"error": f"no such path {path}"}
        route = self.routes.get(parts[1])
        if route is None:
            return 404, {"error": f"no such route {parts[1]}"}
        handler = {("PUT", "fault"): self.put_fault, ("POST", "reset"): self.reset,
                   ("POST", "half_close"): self.half_close, ("GET", "accepts"): self.accepts}.get((method, parts[2]))
        if handler is None:
            return 404, {"error": f"no {method} {path}"}
        try:
            data = json.loads(body) if body.strip() else {}
        except ValueError:
            return 400, {"error": "the body is not JSON"}
        return handler(route, data)

    @staticmethod
    def put_fault(route, fault):
        error = check_fault(fault)
        if error:
            return 400, {"error": error}
        route.set_fault(fault)
        return 200, {"ok": True}

    @staticmethod
    def reset(route, _):
        live = list(route.live)
        for conn in live:
            conn.abort(rst=True)
        return 200, {"ok": True, "connections": len(live)}

    @staticmethod
    def half_close(route, data):
        direction = data.get("direction", "both") if isinstance(data, dict) else None
        if direction not in ("up", "down", "both"):
            return 400, {"error": "direction is up, down or both"}
        count = sum(conn.half_close(direction) for conn in list(route.live))
        return 200, {"ok": True, "connections": count}

    @staticmethod
    def accepts(route, _):
        return 200, {"accepts": list(route.accepts)}


def parse_route(text):
    name, sep, rest = text.partition("=")
    listen, sep2, target = rest.partition(">")
    if not (name and sep and sep2):
        raise ValueError(f"a route is NAME=HOST:PORT>HOST:PORT, not {text!r}")
    return name, parse_address(listen, loopback=True), parse_address(target, loopback=False)


async def serve(args):
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    loop.add_signal_handler(signal.SIGTERM, stop.set)

    def watch_stdin():
        # os.read, not sys.stdin: a daemon thread inside the buffered reader aborts the interpreter's exit.
        while os.read(0, 65536):
            pass
        loop.call_soon_threadsafe(stop.set)

    routes = {}
    for text in args.route:
        name, listen, target = parse_route(text)
        routes[name] = Route(name, listen, target)
    host, port = parse_address(args.control, loopback=True)
    control = await asyncio.start_server(Control(routes).handle, host, port)
    accepting = [asyncio.create_task(route.accept_loop()) for route in routes.values()]
    for name, route in routes.items():
        print(f"route {name} {route.port}")
    print(f"control {control.sockets[0].getsockname()[1]}")
    print("ready", flush=True)
    threading.Thread(target=watch_stdin, daemon=True).start()
    await stop.wait()
    control.close()
    for task in accepting:
        task.cancel()
    for route in routes.values():
        route.listener.close()
        for conn in list(route.live):
            conn.abort(rst=False)


def main():
    parser = argparse.ArgumentParser(description="TCP fault proxy for tests (loopback)")
    parser.add_argument("--route", action="append", required=True, help="NAME=HOST:PORT>HOST:PORT")
    parser.add_argument("--control", default="127.0.0.1:0")
    args = parser.parse_args()
    try:
        asyncio.run(serve(args))
    except ValueError as e:
        print(f"fault_proxy: {e}", file=sys.stderr)
        sys.exit(2)


class ControlError(Exception):
    def __init__(self, status, body):
        super().__init__(f"{status}: {body}")
        self.status = status
        self.body = body


class FaultProxy:
    """The proxy as a child process, for test drivers: FaultProxy.start({"edge": (0, 8443)}).

    A target is a port on 127.0.0.1 or "HOST:PORT"; set() replaces the route's whole fault."""

    def __init__(self, proc, ports, control):
        self.proc = proc
        self.ports = ports
        self.control = control

    @classmethod
    def start(cls, routes, python=sys.executable):
        args = [python, os.path.abspath(__file__)]
        for name, (listen, target) in routes.items():
            target = f"127.0.0.1:{target}" if isinstance(target, int) else target
            args += ["--route", f"{name}=127.0.0.1:{listen}>{target}"]
        proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports, control = {}, None
        for raw in iter(proc.stdout.readline, b""):
            words = raw.decode().split()
            if words[:1] == ["route"]:
                ports[words[1]] = int(words[2])
            elif words[:1] == ["control"]:
                control = int(words[1])
            elif words == ["ready"]:
                return cls(proc, ports, control)
        proc.stdin.close()
        raise RuntimeError(f"fault_proxy exited with {proc.wait()} before it was ready")

    def call(self, method, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control, timeout=30)
        try:
            payload = None if body is None else json.dumps(body).encode()
            conn.request(method, path, body=payload, headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            data = json.loads(response.read() or b"null")
        finally:
            conn.close()
        if response.status != 200:
            raise ControlError(response.status, data)
        return data

    def port(self, name):
        return self.ports[name]

    def set(self, name, **fault):
        self.call("PUT", f"/routes/{name}/fault", fault)

    def clear(self, name):
        self.call("PUT", f"/routes/{name}/fault", {})

    def reset(self, name):
        return self.call("POST", f"/routes/{name}/reset")["connections"]

    def half_close(self, name, direction="both"):
        return self.call("POST", f"/routes/{name}/half_close", {"direction": direction})["connections"]

    def accepts(self, name):
        return self.call("GET", f"/routes/{name}/accepts")["accepts"]

    def routes(self):
        return self.call("GET", "/routes")

    def close(self):
        """Close its standard input, which ends it; the exit status."""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        return self.proc.returncode


if __name__ == "__main__":
    main()
