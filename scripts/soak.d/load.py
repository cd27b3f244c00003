"""The load the soak keeps going through the tunnels, one thread per kind. Each
worker counts what it saw; a transfer ends as complete (every byte checked),
failed (an error the program made visible: a reset, a cut, a time-out) or
corrupted (wrong bytes, or fewer bytes than promised taken for the whole)."""
import asyncio
import hashlib
import http.client
import json
import random
import socket
import threading
import time
from urllib.parse import urlparse

import websockets

from origin import payload

TIMEOUT = 20  # a transfer that stalls longer than this has failed visibly


class Addresses:
    """The public host:port of every tunnel, keyed by its local port, as the
    inspector's API reports them (they can change when a port was taken)."""

    def __init__(self, inspector):
        self.inspector = inspector
        self.lock = threading.Lock()
        self.by_target = {}
        self.connection = "none"

    def refresh(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.inspector, timeout=5)
        try:
            conn.request("GET", "/api/tunnels")
            body = json.loads(conn.getresponse().read())
        finally:
            conn.close()
        with self.lock:
            self.connection = body["connection"]
            for t in body["tunnels"]:
                url = urlparse(t["public_url"] if "://" in t["public_url"] else "x://" + t["public_url"])
                self.by_target[int(t["local_target"].rsplit(":", 1)[1])] = (url.hostname, url.port)
        return body

    def get(self, target):
        with self.lock:
            return self.by_target.get(target)


class Counts:
    def __init__(self):
        self.lock = threading.Lock()
        self.values = {}

    def add(self, key, n=1):
        with self.lock:
            self.values[key] = self.values.get(key, 0) + n

    def snapshot(self):
        with self.lock:
            return dict(self.values)


class Worker(threading.Thread):
    """A loop of `step()` until stopped; an unexpected error is counted, never fatal."""

    name_ = "worker"

    def __init__(self, addresses, target, stop):
        super().__init__(daemon=True)
        self.addresses, self.target, self.stop = addresses, target, stop
        self.counts = Counts()
        self.events = []  # (monotonic time, what): the outcomes a target forbids

    def address(self):
        address = self.addresses.get(self.target)
        if address is None:
            raise ConnectionError("no public address yet")
        return address

    def run(self):
        while not self.stop.is_set():
            try:
                self.step()
            except ConnectionRefusedError:
                self.counts.add("not started")  # the tunnel is down: nothing began
                self.stop.wait(0.2)
            except Exception as e:  # noqa: BLE001 - a fault shows up here; count it, go on
                self.counts.add("errors")
                self.counts.add("error " + type(e).__name__)
                self.stop.wait(0.2)

    def step(self):
        raise NotImplementedError


class Probe(Worker):
    """A new connection and one GET every half second: the availability series."""

    def __init__(self, addresses, target, stop):
        super().__init__(addresses, target, stop)
        self.series = []  # (monotonic time, answered)

    def step(self):
        started = time.monotonic()
        ok = False
        try:
            host, port = self.address()
            conn = http.client.HTTPConnection(host, port, timeout=3)
            try:
                conn.request("GET", "/probe")
                response = conn.getresponse()
                ok = response.status == 200 and response.read() == b"ok"
            finally:
                conn.close()
        except (OSError, http.client.HTTPException):
            ok = False
        if not ok:
            self._refresh_addresses()
        self.series.append((started, ok))
        self.counts.add("answered" if ok else "unanswered")
        self.stop.wait(max(0.0, 0.5 - (time.monotonic() - started)))


    def _refresh_addresses(self):
        try:
            self.addresses.refresh()
        except (OSError, http.client.HTTPException, ValueError):
            pass  # the program may be asleep or busy: the next probe tries again


class KeepAlive(Worker):
    """One connection for as long as it lasts, a request every 50 ms."""

    def step(self):
        host, port = self.address()
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        try:
            n = 0
            while not self.stop.is_set():
                n += 1
                conn.request("GET", f"/ka?n={n}")
                response = conn.getresponse()
                body = response.read()
                if response.status == 200 and body != str(n).encode():
                    self.counts.add("corrupted")
                self.counts.add("ok" if response.status == 200 else f"status {response.status}")
                self.stop.wait(0.05)
        finally:
            conn.close()


class BulkHttp(Worker):
    """Downloads (length-framed and chunked) and uploads of a few MiB, each checked."""

    def __init__(self, addresses, target, stop, size):
        super().__init__(addresses, target, stop)
        self.size, self.round = size, 0

    def step(self):
        self.round += 1
        kind = ("download", "chunked", "upload")[self.round % 3]
        try:
            outcome = self.upload() if kind == "upload" else self.download(kind == "chunked")
        except ConnectionRefusedError:
            outcome = "not started"  # the tunnel is down: no transfer began
        except (OSError, http.client.HTTPException):
            outcome = "failed"
        self.counts.add(outcome)
        self.counts.add(f"{kind} {outcome}")
        if outcome != "complete":
            self.stop.wait(0.5)

    def download(self, chunked):
        host, port = self.address()
        seed = random.getrandbits(32)
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        try:
            conn.request("GET", f"/bulk?size={self.size}&seed={seed}" + ("&chunked=1" if chunked else ""))
            response = conn.getresponse()
            if response.status != 200:
                response.read()
                return "failed"
            body = response.read()  # a cut body raises IncompleteRead: failed visibly
        finally:
            conn.close()
        return "complete" if body == payload(seed, self.size) else "corrupted"

    def upload(self):
        host, port = self.address()
        body = random.randbytes(self.size)
        conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT)
        try:
            conn.request("POST", "/upload", body=body)
            response = conn.getresponse()
            answer = response.read()
            if response.status != 200:
                return "failed"
        finally:
            conn.close()
        expected = f"{len(body)} {hashlib.sha256(body).hexdigest()}".encode()
        return "complete" if answer == expected else "corrupted"


class TcpEcho(Worker):
    """An 8-byte length and 1 MiB through the TCP tunnel, echoed back, checked.
    An echo that stops short with a FIN is a cut taken for an end."""

    def step(self):
        host, port = self.address()
        data = random.randbytes(1 << 20)
        try:
            with socket.create_connection((host, port), timeout=TIMEOUT) as sock:
                sender = threading.Thread(target=self._send, args=(sock, data), daemon=True)
                sender.start()
                got = bytearray()
                while True:
                    piece = sock.recv(65536)
                    if not piece:
                        break
                    got += piece
                ended = time.monotonic()
                sender.join(TIMEOUT)
        except ConnectionRefusedError:
            self.counts.add("not started")
            self.stop.wait(0.5)
            return
        except OSError:
            self.counts.add("failed")
            self.stop.wait(0.5)
            return
        if got == data:
            self.counts.add("complete")
        elif not got:
            self.counts.add("not started")  # closed before a byte came back: never reached the service
            self.stop.wait(0.5)
        elif data.startswith(bytes(got)):
            self.counts.add("cut seen as an end")
            self.events.append((ended, f"TCP echo ended by a FIN after {len(got)} of {len(data)} bytes"))
        else:
            self.counts.add("corrupted")
            self.events.append((ended, f"TCP echo changed ({len(got)} of {len(data)} bytes)"))

    @staticmethod
    def _send(sock, data):
        try:
            sock.sendall(len(data).to_bytes(8, "big") + data)
        except OSError:
            pass


class UdpEcho(Worker):
    """A numbered datagram every 50 ms; loss is allowed, a changed datagram is not."""

    def step(self):
        host, port = self.address()
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.05)
            sent = {}
            for seq in range(200):
                if self.stop.is_set():
                    break
                data = seq.to_bytes(4, "big") + random.randbytes(random.randint(1, 1200))
                sent[seq] = data
                sock.sendto(data, (host, port))
                self.counts.add("sent")
                self._receive(sock, sent)

    def _receive(self, sock, sent):
        try:
            while True:
                data, _ = sock.recvfrom(65535)
                seq = int.from_bytes(data[:4], "big")
                self.counts.add("echoed" if sent.get(seq) == data else "corrupted")
        except (socket.timeout, ConnectionRefusedError):
            pass


class WebSocket(Worker):
    """Messages of 1 B to 256 KiB echoed over one WebSocket for as long as it lasts."""

    def step(self):
        host, port = self.address()
        asyncio.run(self._session(f"ws://{host}:{port}/"))

    async def _session(self, url):
        try:
            async with websockets.connect(url, max_size=4 << 20, open_timeout=TIMEOUT) as ws:
                while not self.stop.is_set():
                    message = random.randbytes(random.choice((1, 100, 4096, 65536, 262144)))
                    await ws.send(message)
                    echo = await asyncio.wait_for(ws.recv(), TIMEOUT)
                    self.counts.add("echoed" if echo == message else "corrupted")
                    await asyncio.sleep(0.05)
        except ConnectionRefusedError:
            self.counts.add("not started")
            await asyncio.sleep(0.2)
        except (OSError, asyncio.TimeoutError, websockets.WebSocketException):
            self.counts.add("failed")
            await asyncio.sleep(0.2)


class Inspector(Worker):
    """The page's rhythm: the request list and the tunnel list every 2 s."""

    def step(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.addresses.inspector, timeout=5)
        try:
            conn.request("GET", "/api/requests")
            response = conn.getresponse()
            response.read()
            self.counts.add("ok" if response.status == 200 else "failed")
        finally:
            conn.close()
        self.addresses.refresh()
        self.stop.wait(2)
