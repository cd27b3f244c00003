#!/usr/bin/python3
"""The local services of the soak, in one process the soak can stop and start:

  origin.py --http PORT --ws PORT --tcp PORT --udp PORT

HTTP: GET /probe ("ok"), GET /ka?n=N (echoes N), GET /bulk?size=N&seed=S[&chunked=1]
(the bytes of `payload(seed, size)`), POST /upload (answers "<length> <sha256>" of
the body, only once all of it came). WebSocket: echoes every message. TCP: echoes
bytes. UDP: echoes datagrams. Prints "ready" once every port listens; exits when
its standard input closes.
"""
import argparse
import asyncio
import hashlib
import json
import random
import socket
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse

import websockets

CHUNK = 64 * 1024


def payload(seed, size):
    """The same bytes on both sides for a (seed, size)."""
    return random.Random(seed).randbytes(size)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, body, status=200):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urlparse(self.path)
        query = {k: v[0] for k, v in parse_qs(url.query).items()}
        if url.path == "/probe":
            self._send(b"ok")
        elif url.path == "/ka":
            self._send(query.get("n", "").encode())
        elif url.path == "/stats":
            with Stats.lock:
                self._send(json.dumps(Stats.values).encode())
        elif url.path == "/bulk":
            self._bulk(int(query["size"]), int(query["seed"]), query.get("chunked") == "1")
        else:
            self._send(b"not found", 404)

    def _bulk(self, size, seed, chunked):
        body = payload(seed, size)
        self.send_response(200)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(size))
        self.end_headers()
        for at in range(0, size, CHUNK):
            piece = body[at:at + CHUNK]
            if chunked:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            else:
                self.wfile.write(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        digest, got = hashlib.sha256(), 0
        while got < length:
            try:
                piece = self.rfile.read(min(CHUNK, length - got))
            except OSError:
                Stats.add("upload cut seen as an error")
                self.close_connection = True
                return
            if not piece:
                Stats.add("upload cut seen as an end")
                self.close_connection = True
                return  # cut: no answer, so the sender cannot take it as done
            digest.update(piece)
            got += len(piece)
        Stats.add("upload complete")
        self._send(f"{got} {digest.hexdigest()}".encode())


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Stats:
    """How transfers ended as this side saw them, for GET /stats."""
    lock = threading.Lock()
    values = {}

    @classmethod
    def add(cls, key):
        with cls.lock:
            cls.values[key] = cls.values.get(key, 0) + 1


class Echo(socketserver.BaseRequestHandler):
    """An 8-byte length, then that many bytes echoed, then a FIN. A connection
    that ends before the length by a FIN is a cut the sender made look like
    an end; by a reset, a cut it made visible."""

    def handle(self):
        try:
            head = self.request.recv(8, socket.MSG_WAITALL)
            want = int.from_bytes(head, "big") if len(head) == 8 else None
            got = 0
            while want is not None and got < want:
                data = self.request.recv(min(CHUNK, want - got))
                if not data:
                    break
                self.request.sendall(data)
                got += len(data)
            if want is not None and got == want:
                Stats.add("tcp complete")
                self.request.shutdown(socket.SHUT_WR)
            else:
                Stats.add("tcp cut seen as an end")
        except OSError:
            Stats.add("tcp cut seen as an error")


class TcpEcho(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def udp_echo(port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", port))

    def serve():
        while True:
            data, peer = sock.recvfrom(65535)
            sock.sendto(data, peer)
    threading.Thread(target=serve, daemon=True).start()


def websocket_echo(port, started):
    async def echo(ws, _path=None):
        try:
            async for message in ws:
                await ws.send(message)
        except websockets.ConnectionClosed:
            pass

    async def main():
        async with websockets.serve(echo, "127.0.0.1", port, max_size=4 << 20):
            started.set()
            await asyncio.Future()
    asyncio.run(main())


def main():
    parser = argparse.ArgumentParser()
    for name in ("--http", "--ws", "--tcp", "--udp"):
        parser.add_argument(name, type=int, required=True)
    args = parser.parse_args()
    http = Server(("127.0.0.1", args.http), Handler)
    threading.Thread(target=http.serve_forever, daemon=True).start()
    tcp = TcpEcho(("127.0.0.1", args.tcp), Echo)
    threading.Thread(target=tcp.serve_forever, daemon=True).start()
    udp_echo(args.udp)
    started = threading.Event()
    threading.Thread(target=websocket_echo, args=(args.ws, started), daemon=True).start()
    started.wait(30)
    print("ready", flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
